// NBD request and reply headers as the bytes a client sends and receives, for tests that
// talk to a session through a socket.
#ifndef KELVOR_TESTS_NBD_FRAMES_H
#define KELVOR_TESTS_NBD_FRAMES_H

#include <string>

#include "nbd_proto.h"

namespace nbd_frames {

inline std::string request(guint32 type, guint64 handle, guint64 from, guint32 len)
{
    nbd_request r{NBD_REQUEST_MAGIC, type, handle, from, len};
    guint8 w[NBD_REQUEST_SIZE];
    nbd_request_encode(&r, w);
    return std::string(reinterpret_cast<char *>(w), sizeof(w));
}

inline std::string reply(guint64 handle, guint32 error)
{
    nbd_reply r{NBD_REPLY_MAGIC, error, handle};
    guint8 w[NBD_REPLY_SIZE];
    nbd_reply_encode(&r, w);
    return std::string(reinterpret_cast<char *>(w), sizeof(w));
}

} // namespace nbd_frames

#endif
