#include "client/keys.h"

#include <string.h>

#include "common/key_table.h"

int key_byte(const char *name)
{
    const key_entry *k = find_key_name(name);
    return k ? k->byte : -1;
}

const char *key_name(unsigned char first_byte)
{
    const key_entry *k = find_named_byte(first_byte);
    return k ? k->name : nullptr;
}

const char *key_names_list()
{
    static char list[256];
    if (list[0])
        return list;
    size_t len = 0;
    for (const key_entry &k : key_table) {
        if (!k.name)
            continue;
        size_t n = strlen(k.name);
        if (len + n + 2 > sizeof(list))
            break;
        if (len)
            list[len++] = ' ';
        memcpy(list + len, k.name, n);
        len += n;
    }
    list[len] = '\0';
    return list;
}
