#include "client/keys.h"

#include <string.h>

namespace {

struct named_key {
    const char *name;
    char byte;
};

// Only the letters the server gives a key of their own; b, m and n type
// nothing and have no name.
constexpr named_key named_keys[] = {
    {"a", 'a'}, {"d", 'd'}, {"e", 'e'}, {"f", 'f'}, {"g", 'g'}, {"h", 'h'},
    {"i", 'i'}, {"j", 'j'}, {"o", 'o'}, {"p", 'p'}, {"q", 'q'}, {"r", 'r'},
    {"s", 's'}, {"t", 't'}, {"u", 'u'}, {"w", 'w'}, {"y", 'y'},
    {"up", 'c'}, {"down", 'v'}, {"left", 'z'}, {"right", 'x'},
    {"enter", 'k'}, {"space", 'l'}, {"long-enter", '0'},
};

}  // namespace

int key_byte(const char *name)
{
    for (const named_key &k : named_keys)
        if (strcmp(k.name, name) == 0)
            return (unsigned char)k.byte;
    return -1;
}

const char *key_name(unsigned char first_byte)
{
    for (const named_key &k : named_keys)
        if ((unsigned char)k.byte == first_byte)
            return k.name;
    return nullptr;
}

const char *key_names_list()
{
    return "a d e f g h i j o p q r s t u w y up down left right enter space long-enter";
}
