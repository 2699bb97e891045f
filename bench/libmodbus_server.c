/* libmodbus_server: libmodbus serving the three holding registers the load
 * generator reads, with the multi-client select() loop libmodbus itself
 * shows (modbus_tcp_listen, select over the master set, modbus_receive,
 * modbus_reply). Over TCP libmodbus answers any unit id, so the request for
 * unit 3 gets the same 15-byte reply as from our server.
 *
 * select() cannot watch a descriptor at or above FD_SETSIZE; such a
 * connection is closed at once (and counted on standard error) instead of
 * overrunning the fd_set.
 *
 *   libmodbus_server PORT
 */
#include <modbus/modbus.h>

#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: libmodbus_server PORT\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", atoi(argv[1]));
    modbus_mapping_t *map = modbus_mapping_new(0, 0, 3, 0);
    if (ctx == NULL || map == NULL) {
        fprintf(stderr, "libmodbus_server: %s\n", modbus_strerror(errno));
        return 1;
    }
    /* Unit 3's registers on a fresh connection of our server: stamp 0, flag 0. */
    map->tab_registers[0] = 0;
    map->tab_registers[1] = 0;
    map->tab_registers[2] = 0;

    const int server_socket = modbus_tcp_listen(ctx, 4096);
    if (server_socket == -1) {
        fprintf(stderr, "libmodbus_server: cannot listen: %s\n", modbus_strerror(errno));
        return 1;
    }
    fd_set refset;
    fd_set rdset;
    FD_ZERO(&refset);
    FD_SET(server_socket, &refset);
    int fdmax = server_socket;
    unsigned long refused = 0;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];

    for (;;) {
        rdset = refset;
        if (select(fdmax + 1, &rdset, NULL, NULL, NULL) == -1) {
            perror("libmodbus_server: select");
            return 1;
        }
        for (int master_socket = 0; master_socket <= fdmax; master_socket++) {
            if (!FD_ISSET(master_socket, &rdset))
                continue;
            if (master_socket == server_socket) {
                struct sockaddr_storage addr;
                socklen_t addrlen = sizeof addr;
                const int newfd = accept(server_socket, (struct sockaddr *)&addr, &addrlen);
                if (newfd == -1) {
                    perror("libmodbus_server: accept");
                } else if (newfd >= FD_SETSIZE) {
                    close(newfd);
                    if (refused++ % 1000 == 0)
                        fprintf(stderr, "libmodbus_server: descriptor %d is beyond select()'s FD_SETSIZE %d: "
                                        "connection closed (%lu so far)\n", newfd, FD_SETSIZE, refused);
                } else {
                    FD_SET(newfd, &refset);
                    if (newfd > fdmax)
                        fdmax = newfd;
                }
            } else {
                modbus_set_socket(ctx, master_socket);
                const int rc = modbus_receive(ctx, query);
                if (rc > 0) {
                    modbus_reply(ctx, query, rc, map);
                } else if (rc == -1) {
                    close(master_socket);
                    FD_CLR(master_socket, &refset);
                    if (master_socket == fdmax)
                        fdmax--;
                }
            }
        }
    }
}
