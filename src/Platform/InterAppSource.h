#pragma once

// Another program's audio as the inter-app input offers it: its JACK client name and its
// output ports, in order. A plain description, so the input's settings screen can list
// the sources without seeing JACK.

#include <string>
#include <vector>

struct ABSource {
    std::string name;
    std::vector<std::string> ports;
    bool operator==(const ABSource&) const = default;
};
