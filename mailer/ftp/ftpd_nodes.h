// Users linked to an FTN node whose transport is the directory link: at log-in the node's queue goes
// into its link directory (the user's home), at the end of its last session what the node left there
// comes in through the received-file pass.
#pragma once

struct FtpSession;
struct NodeRecord;

// The node of a node-linked user whose link this server serves now; null when the user is not
// linked, the node data is held, the node is unknown or its transport (send or poll) is another.
NodeRecord* ftpd_linked_node(const FtpSession* session, bool sending);
// At log-in, before the final reply: reply 21 while the node's queued files are copied. The result
// of the reply (negative: the session ends).
int ftpd_node_login(FtpSession* session);
// At the end of a session of a logged-in user: the last session of a node-linked user takes the
// node's files in and runs the after-session commands.
void ftpd_node_session_end(FtpSession* session);
