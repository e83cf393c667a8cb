// FreeBSD's name/value lists (nv(9)), which libcasper's headers name: the opaque type only.
#pragma once

typedef struct nvlist nvlist_t;
