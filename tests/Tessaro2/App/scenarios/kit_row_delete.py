"""A custom sound kit's row in the kits list: the Delete key and the context menu only
ask, Escape keeps the kit's folder, and "Delete Kit" deletes it."""
import glob
import json
import os

from drive_tessaro2 import *  # noqa: F401,F403 (the driver's helpers)


def kit_folder(home, title):
    """The custom kit's folder whose descriptor names this title, or None."""
    for descriptor in glob.glob(os.path.join(home, 'Library', 'Application Support', 'SoundKits', '*',
                                             'SoundKit.json')):
        with open(descriptor) as f:
            if json.load(f).get('Title') == title:
                return os.path.dirname(descriptor)
    return None


def run(binary, home):
    app = App(binary, home).started()
    wait_for('the session', lambda: app.enabled('Play'))
    # A music track, its instrument, and the instrument's kits.
    click_visible(app, 'Add', 'push button')
    click_visible(app, 'New Track', 'menu item')
    click_visible(app, 'MIDI', 'label')
    app.focus()
    app.key('ctrl+m')
    click_visible(app, 'Input TRACK 2', 'push button')
    click_visible(app, 'Drumlet')  # the instrument; its pads come up
    click_visible(app, 'Sound kits', 'push button')
    click_visible(app, 'New Sound Kit', 'push button')
    click_visible(app, 'New Sound Kit', 'text')
    app.type('Mine', into=('New Sound Kit', 'text'))
    click_visible(app, 'Create', 'push button')
    folder = wait_for('the new kit', lambda: kit_folder(home, 'Mine'))
    wait_for('its row', lambda: visible(app, 'Mine'))

    # The context menu's Delete asks; Escape keeps the folder.
    click_visible(app, 'Mine', button=3)
    app.menu_key('Down', 'Return')
    wait_for('the question', lambda: visible(app, 'Delete Kit', 'push button'))
    focus_window('Delete Kit')
    app.key('Escape', window='Delete Kit')
    gone(app, 'Delete Kit', 'push button')
    check(os.path.isdir(folder), 'Escape deleted the kit')

    # The Delete key on the row asks too; only "Delete Kit" deletes.
    press_and_leave(wait_for('its row', lambda: visible(app, 'Mine')), away=(0, 300))
    app.press('Mine', 'Delete')
    click_visible(app, 'Delete Kit', 'push button')
    wait_for('the kit deleted once confirmed', lambda: not os.path.exists(folder))
    dismiss_popover(app, 'New Sound Kit', 'push button')
    quit_app(app)
