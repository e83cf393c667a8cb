// Declarations of FreeBSD's libcasper(3): a channel to the casper daemon and the services it
// opens, only what the sandbox uses.
#pragma once

#include <sys/nv.h>

typedef struct cap_channel cap_channel_t;

extern "C" {
cap_channel_t* cap_init(void);
cap_channel_t* cap_service_open(const cap_channel_t* chan, const char* name);
void cap_close(cap_channel_t* chan);
}
