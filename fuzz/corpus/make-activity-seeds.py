#!/usr/bin/env python3
# Seeds of the own-activity file: a binary property list whose root data is a keyed
# archive of the list. Run from this folder: python3 make-activity-seeds.py
import plistlib
from plistlib import UID

def archive(objects, root=1):
    return plistlib.dumps({"$archiver": "NSKeyedArchiver", "$version": 100000,
                           "$top": {"root": UID(root)}, "$objects": objects}, fmt=plistlib.FMT_BINARY)

def wrap(data):
    return plistlib.dumps(data, fmt=plistlib.FMT_BINARY)

ARRAY = {"$classname": "NSMutableArray", "$classes": ["NSMutableArray", "NSArray", "NSObject"]}
DICT = {"$classname": "NSMutableDictionary", "$classes": ["NSMutableDictionary", "NSDictionary", "NSObject"]}

# [ {type: like, user_favorite: 1, title: Demo, user: {id: 42}} ]
two_records = archive([
    "$null",
    {"NS.objects": [UID(2), UID(11)], "$class": UID(10)},
    {"NS.keys": [UID(3), UID(4), UID(5), UID(6)], "NS.objects": [UID(7), UID(8), UID(9), UID(12)], "$class": UID(13)},
    "type", "user_favorite", "title", "user", "like", 1, "Demo",
    ARRAY,
    {"NS.keys": [UID(3), UID(14)], "NS.objects": [UID(15), UID(16)], "$class": UID(13)},
    {"NS.keys": [UID(17)], "NS.objects": [UID(18)], "$class": UID(13)},
    DICT, "comment", "comment", "Nice groove \u00e9", "id", 42,
])

seeds = {
    "two-records.plist": wrap(two_records),
    "empty-list.plist": wrap(archive(["$null", {"NS.objects": [], "$class": UID(2)}, ARRAY])),
    "root-is-array.plist": plistlib.dumps([1, 2], fmt=plistlib.FMT_BINARY),
    "not-an-archive.plist": wrap(plistlib.dumps({"a": 1}, fmt=plistlib.FMT_BINARY)),
    # An array that holds itself.
    "cycle.plist": wrap(archive(["$null", {"NS.objects": [UID(1)], "$class": UID(2)}, ARRAY])),
    # Each level holds the next one twice: unfolds into 2^40 values.
    "unfolds.plist": wrap(archive(["$null"] + [{"NS.objects": [UID(i + 1), UID(i + 1)], "$class": UID(42)}
                                              for i in range(1, 41)] + ["leaf", ARRAY])),
    "reference-out-of-range.plist": wrap(archive(["$null", {"NS.objects": [UID(99)], "$class": UID(2)}, ARRAY])),
    "cut-short.plist": wrap(two_records)[:-20],
}
for name, data in seeds.items():
    with open("ActivityFile/" + name, "wb") as f:
        f.write(data)
