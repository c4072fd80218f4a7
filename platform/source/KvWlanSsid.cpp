// The SSID of a wireless interface, asked from the kernel's nl80211 family.
#include "KvAdapters.h"

#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>

#include <cerrno>
#include <memory>
#include <string>

namespace kv {

namespace {

struct SockFree {
    void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct MsgFree {
    void operator()(nl_msg* m) const { nlmsg_free(m); }
};
// nl_cb_put drops this reference to the callback set.
struct CbFree {
    void operator()(nl_cb* c) const { nl_cb_put(c); }
};

// Receive state of one request; `pending` stays 1 until the kernel's ACK,
// its error or the end of a multi-part answer.
struct Reply {
    int pending = 1;
    int error = 0;  // negative system error from the kernel
    bool sawInterface = false;
    bool hasSsid = false;
    std::string ssid;
};

int OnValid(nl_msg* msg, void* arg) {
    auto* reply = static_cast<Reply*>(arg);
    // The netlink payload is a generic netlink header followed by the attributes.
    auto* gnlh = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
    nlattr* attrs[NL80211_ATTR_MAX + 1] = {};
    // A message that cannot be parsed is skipped without marking the interface as seen.
    if (nla_parse(attrs, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr) < 0)
        return NL_SKIP;
    reply->sawInterface = true;
    if (const nlattr* ssid = attrs[NL80211_ATTR_SSID]) {
        const int len = nla_len(ssid);
        // Only 1 to 32 bytes are accepted as an SSID. A zero-length or longer attribute is
        // ignored, which leads to kNotConnected. The bytes are copied by length, because an SSID
        // need not be text or null-terminated.
        if (len > 0 && len <= 32) {
            reply->hasSsid = true;
            reply->ssid.assign(static_cast<const char*>(nla_data(ssid)), static_cast<size_t>(len));
        }
    }
    // NL_SKIP moves on to the next message, so the ACK is still processed.
    return NL_SKIP;
}

int OnFinish(nl_msg*, void* arg) {
    static_cast<Reply*>(arg)->pending = 0;
    return NL_SKIP;
}

int OnAck(nl_msg*, void* arg) {
    static_cast<Reply*>(arg)->pending = 0;
    // NL_STOP ends the current nl_recvmsgs call.
    return NL_STOP;
}

int OnError(sockaddr_nl*, nlmsgerr* err, void* arg) {
    auto* reply = static_cast<Reply*>(arg);
    // The kernel reports a negative errno here; Failed later makes it positive.
    reply->error = err->error;
    reply->pending = 0;
    return NL_STOP;
}

KvWlanResult Failed(int error) {
    KvWlanResult r;
    r.state = KvWlanState::kFailed;
    // libnl and the kernel return negative codes while errno values are positive, so every code is
    // reported as its absolute value.
    r.error = error < 0 ? -error : error;
    return r;
}

}  // namespace

KvWlanResult Kv_QueryWlanSsid(std::string_view name) {
    const std::string ifname(name);
    const unsigned ifindex = ::if_nametoindex(ifname.c_str());
    // if_nametoindex returns 0 for an unknown name and sets errno.
    if (ifindex == 0) return Failed(errno);

    std::unique_ptr<nl_sock, SockFree> sock(nl_socket_alloc());
    if (!sock) return Failed(ENOMEM);
    if (int rc = genl_connect(sock.get()); rc < 0) return Failed(rc);
    // The nl80211 family id is looked up on every call, not cached.
    const int family = genl_ctrl_resolve(sock.get(), "nl80211");
    if (family < 0) return Failed(family);

    std::unique_ptr<nl_msg, MsgFree> msg(nlmsg_alloc());
    if (!msg) return Failed(ENOMEM);
    // Either failure here can only come from lack of room in the message, hence ENOMEM.
    if (!genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, 0, NL80211_CMD_GET_INTERFACE, 0) ||
        nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, ifindex) < 0)
        return Failed(ENOMEM);

    std::unique_ptr<nl_cb, CbFree> cb(nl_cb_alloc(NL_CB_DEFAULT));
    if (!cb) return Failed(ENOMEM);
    Reply reply;
    // All four callbacks share the stack-allocated `reply`, which outlives every nl_recvmsgs call
    // below.
    nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, OnValid, &reply);
    nl_cb_set(cb.get(), NL_CB_FINISH, NL_CB_CUSTOM, OnFinish, &reply);
    nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, OnAck, &reply);
    nl_cb_err(cb.get(), NL_CB_CUSTOM, OnError, &reply);

    if (int rc = nl_send_auto(sock.get(), msg.get()); rc < 0) return Failed(rc);
    // The kernel answers one message and its ACK; a bounded number of reads
    // covers that without trusting the peer to end the exchange.
    for (int reads = 0; reply.pending && reads < 16; ++reads) {
        // A single call may process several messages. The loop stops once a callback clears
        // `pending`, or after 16 reads.
        if (int rc = nl_recvmsgs(sock.get(), cb.get()); rc < 0) return Failed(rc);
    }
    if (reply.error != 0) return Failed(reply.error);
    // An exchange that ended without any parsable interface message is reported as ENODATA.
    if (!reply.sawInterface) return Failed(ENODATA);

    KvWlanResult r;
    // An interface that answered without an SSID attribute is treated as not connected.
    r.state = reply.hasSsid ? KvWlanState::kConnected : KvWlanState::kNotConnected;
    r.ssid = std::move(reply.ssid);
    return r;
}

}  // namespace kv
