#include "common/key_table.h"

#include <string.h>

const key_entry *find_key_name(const char *name)
{
    for (const key_entry &k : key_table)
        if (k.name && strcmp(k.name, name) == 0)
            return &k;
    return nullptr;
}

const key_entry *find_named_byte(unsigned char first_byte)
{
    for (const key_entry &k : key_table)
        if (k.name && k.byte == first_byte)
            return &k;
    return nullptr;
}
