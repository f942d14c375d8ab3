// Provisional answers to the system's own request types (block-hash queries and server
// commands) until their handlers exist; the peer-query engine replaces this file.
// A server command is answered "not supported"; a hash query gets the error reply of a
// failed query, as the protocol defines it.
#include <cstring>

#include "nbd_internal.h"

namespace {

constexpr guint32 PEER_QUERY_FAILED = 1;

void finalize(struct kelvor_nbd_session *session, struct nbd_reply_queue *reply,
              const gchar *what)
{
    session->ctx->memory_used += (gint64)reply->sockout_buf.len;
    nbd_push_reply(session, reply, what);
}

} // namespace

gboolean nbd_exec_query_hash_req(struct kelvor_nbd_session *session,
                                 struct nbd_reply_queue *reply)
{
    msg_err("error executing query_hash request 0x%xL", nbd_reply_handle(reply));
    nbd_reply_set_error(reply, PEER_QUERY_FAILED);
    finalize(session, reply, "query_hash");
    return TRUE;
}

gboolean nbd_exec_finalize_server_cmd_req(struct kelvor_nbd_session *session,
                                          struct nbd_reply_queue *reply)
{
    guint8 *answer = nbd_alloc_data_buf(NBD_SERVER_CMD_SIZE);
    if (answer == nullptr) {
        msg_err("cannot allocate %d bytes", (gint)NBD_SERVER_CMD_SIZE);
        nbd_reply_set_error(reply, PEER_QUERY_FAILED);
        finalize(session, reply, "server_cmd");
        return TRUE;
    }
    nbd_server_cmd_t ans;
    memset(&ans, 0, sizeof(ans));
    ans.connected = 1;
    ans.err_code = NBD_SRVCMD_NOT_SUPPORTED;
    g_strlcpy(ans.cmdbytes, "Error: server commands are not available!", sizeof(ans.cmdbytes));
    nbd_server_cmd_answer_encode(&ans, answer);
    reply->sockout_buf.start = answer;
    reply->sockout_buf.pos = answer;
    reply->sockout_buf.remain = NBD_SERVER_CMD_SIZE;
    reply->sockout_buf.len = NBD_SERVER_CMD_SIZE;
    finalize(session, reply, "server_cmd");
    return TRUE;
}
