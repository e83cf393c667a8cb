// Declarations of FreeBSD's cap_net(3), the casper network service: name lookups and connects
// for a process in capability mode, limited to what it was allowed. Only what the sandbox
// uses; the values stand in for the system's.
#pragma once

#include <netdb.h>
#include <stdint.h>
#include <sys/socket.h>

#include <libcasper.h>

#define CAPNET_ADDR2NAME 0x01
#define CAPNET_NAME2ADDR 0x02
#define CAPNET_DEPRECATED_ADDR2NAME 0x04
#define CAPNET_DEPRECATED_NAME2ADDR 0x08
#define CAPNET_CONNECT 0x10
#define CAPNET_BIND 0x20
#define CAPNET_CONNECTDNS 0x40

typedef struct cap_net_limit cap_net_limit_t;

extern "C" {
int cap_connect(cap_channel_t* chan, int s, const struct sockaddr* name, socklen_t namelen);
int cap_getaddrinfo(cap_channel_t* chan, const char* hostname, const char* servname, const struct addrinfo* hints,
                    struct addrinfo** res);
cap_net_limit_t* cap_net_limit_init(cap_channel_t* chan, uint64_t mode);
int cap_net_limit(cap_net_limit_t* limit);
void cap_net_free(cap_net_limit_t* limit);
cap_net_limit_t* cap_net_limit_name2addr(cap_net_limit_t* limit, const char* name, const char* serv);
}
