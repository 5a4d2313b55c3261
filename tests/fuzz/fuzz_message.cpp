// The page's messages, as take_message reads a WebSocket text message:
// "ID NAME". Besides the sanitizers' checks: a key only for a message that
// is exactly an id of 1 to 9 digits, a space and one of the key names.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "common/key_table.h"
#include "remote/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    page_message m = parse_page_message(text);
    if (m.kind == page_message::malformed)
        return 0;
    size_t space = text.find(' ');
    if (space == std::string_view::npos || space < 1 || space > 9)
        abort();
    uint32_t id = 0;
    for (size_t k = 0; k < space; k++) {
        if (text[k] < '0' || text[k] > '9')
            abort();
        id = id * 10 + uint32_t(text[k] - '0');
    }
    if (id != m.id)
        abort();
    if (m.kind == page_message::key) {
        std::string name(text.substr(space + 1));
        const key_entry *key = find_key_name(name.c_str());
        if (!key || key->byte != m.byte || name != key->name)
            abort();
    }
    return 0;
}
