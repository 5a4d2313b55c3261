// The floor of the whole key path: what the server must do for a message
// and nothing more. It listens on port 8888, accepts one client, makes the
// same device, and for each two-byte message makes the burst's writes
// (bare_burst), with no log line and no clock reads.
//
//   bare_writer [PORT] [--clock] [--log]
//       PORT     default 8888; another port lets it run beside the server,
//                to be measured turn about with it
//       --clock  add the server's clock read before each group
//       --log    add the server's log line for each message
// The two options put back the server's work piece by piece.
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bare_burst.h"
#include "bench_util.h"
#include "keyboard/device.h"
#include "keyboard/keys.h"

int main(int argc, char **argv)
{
    int listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd < 0)
        return 1;
    int one = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    struct sockaddr_in server;
    memset(&server, 0, sizeof(server));
    server.sin_family = AF_INET;
    server.sin_port = htons(uint16_t(argc > 1 && argv[1][0] != '-' ? atoi(argv[1]) : 8888));
    server.sin_addr.s_addr = INADDR_ANY;
    if (bind(listen_fd, (struct sockaddr *)&server, sizeof(server)) < 0)
        return 1;
    listen(listen_fd, 3);
    int client_fd = accept(listen_fd, nullptr, nullptr);
    if (client_fd < 0)
        return 1;
    if (setup_uinput_device() < 0)
        return 255;

    const bool clock = arg_flag(argc, argv, "--clock");
    const bool log = arg_flag(argc, argv, "--log");
    unsigned char message[2];
    ssize_t received;
    while ((received = recv(client_fd, message, sizeof(message), MSG_WAITALL)) > 0) {
        if (log)
            printf("Received key: %.*s\n", (int)received, (const char *)message);
        const key_choice key = choose_key(message[0]);
        if (clock)
            bare_burst_clocked(uinp_fd, key.code, key.repeats);
        else
            bare_burst(uinp_fd, key.code, key.repeats);
    }
    release_uinput_device();
    return 0;
}
