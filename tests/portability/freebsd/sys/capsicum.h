// Declarations of FreeBSD's capability mode and descriptor rights as cap_enter(2),
// cap_rights_limit(2), cap_ioctls_limit(2), cap_fcntls_limit(2) and rights(4) document them:
// only what the sandbox uses, so that its FreeBSD file is compile-checked on Linux. The values
// stand in for the system's; nothing built against this header ever runs.
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define CAP_RIGHTS_VERSION 0

struct cap_rights {
  uint64_t cr_rights[CAP_RIGHTS_VERSION + 2];
};
typedef struct cap_rights cap_rights_t;
typedef unsigned long cap_ioctl_t;

#define CAP_READ 0x0200000000000001ULL
#define CAP_WRITE 0x0200000000000002ULL
#define CAP_SEEK 0x020000000000000cULL
#define CAP_FCNTL 0x0200000000008000ULL
#define CAP_FSTAT 0x0200000000080000ULL
#define CAP_FSYNC 0x0200000000000100ULL
#define CAP_CREATE 0x0200000000000040ULL
#define CAP_LOOKUP 0x0200000000000400ULL
#define CAP_UNLINKAT 0x0200000010000000ULL
#define CAP_ACCEPT 0x0200000020000000ULL
#define CAP_GETPEERNAME 0x0200000100000000ULL
#define CAP_GETSOCKNAME 0x0200000200000000ULL
#define CAP_GETSOCKOPT 0x0200000400000000ULL
#define CAP_SETSOCKOPT 0x0200002000000000ULL
#define CAP_SHUTDOWN 0x0200008000000000ULL
#define CAP_RECV CAP_READ
#define CAP_SEND CAP_WRITE
#define CAP_EVENT 0x0400000000000020ULL
#define CAP_IOCTL 0x0400000000000080ULL

#define CAP_FCNTL_GETFL (1 << F_GETFL)
#define CAP_FCNTL_SETFL (1 << F_SETFL)

#define cap_rights_init(...) __cap_rights_init(CAP_RIGHTS_VERSION, __VA_ARGS__, 0ULL)

extern "C" {
cap_rights_t* __cap_rights_init(int version, cap_rights_t* rights, ...);
int cap_enter(void);
int cap_getmode(unsigned int* modep);
int cap_rights_limit(int fd, const cap_rights_t* rights);
int cap_ioctls_limit(int fd, const cap_ioctl_t* cmds, size_t ncmds);
int cap_fcntls_limit(int fd, uint32_t fcntlrights);
}
