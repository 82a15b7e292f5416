// A plug-in of the first interface version: it registers nothing and leaves the host record's
// plug-in version as the host set it.
#include "host/proto_host.h"

extern "C" PROTO_EXPORT std::int32_t PROTO_CALL PROTO_Interface(PROTO_Host*, std::int32_t) {
    return 1;
}
