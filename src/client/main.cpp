// quarvel-send: sends keys to a quarvel-keys server and says whether they
// were typed.
#include "client/delivery.h"
#include "client/options.h"
#include "client/terminal.h"

int main(int argc, char **argv)
{
    int status = parse_command_line(argc, argv);
    if (status >= 0)
        return status;
    if (!resolve_target())
        return exit_unresolved;
    if (options.interactive)
        return run_interactive();
    return deliver_batch();
}
