// kelvaron::Link: one encrypted connection between a controller and a host.
// It owns the TCP socket that carries sealed records, the UDP socket for
// sealed media datagrams, the send queues (control and media), the receive
// queue and the input queue, and the I/O threads that move messages between
// them and the sockets.
//
// How a link comes up: the host listens and runs one handshake worker per
// incoming socket (accept_one, adopt), then takes a finished handshake into
// the link (take_pending) or hands it to another link (take_pending_handover,
// adopt_handover); the controller connects and runs the handshake in place
// (connect, connect_over). Then the owner calls start_io, exchanges messages
// with send and drain, and ends the connection with close.
//
// Threads:
// - The owner's thread (one engine thread) calls everything that opens,
//   adopts or closes a connection: listen, accept_one, adopt, take_pending,
//   take_pending_handover, adopt_handover, stop_pending, connect,
//   connect_over, start_io, close, send_last, and the setters. close may also
//   be called from one of the link's own I/O threads (from an event handler).
// - send, queued, queued_video, drain and take_input may be called from any
//   thread.
// - Per connection a TCP receive thread, a TCP send thread and, when the link
//   has a UDP socket, a UDP thread (LinkUdp.cpp), which owns the reassembly
//   window, the public-address measurement and the stream's assembly buffer.
//   The UDP addressing and the stream's settings may be changed from the
//   owner's thread at any time (add_peer_candidate, set_udp_relay,
//   set_reflexive_server, enable_udp_stream). Handshake workers (host) touch only
//   their own PendingHandshake; the controller's handshake watchdog touches
//   only tcp_socket_ under socket_mutex_.
// - Locks, never two held together: socket_mutex_ (tcp_socket_), send_mutex_
//   (both send queues, sending_, stopping_ writes, epoch_ writes),
//   receive_mutex_ (receive and input queues), label_mutex_ (peer_label_,
//   peer_fingerprint_, attempt_label_, extra_text_), password_mutex_ (the
//   three password texts), udp_mutex_ (UDP socket, addresses, candidates,
//   the public address and the NAT results), stream_mutex_ (the stream's
//   StreamState), threads_mutex_ (the thread objects), and the payload
//   pool's own lock. Flags read across threads are atomic.
// - The TCP socket does not block once start_io ran: the send thread sends
//   each sealed record whole and waits only when a send would block, the
//   receive thread takes whatever the socket has into a kept buffer and opens
//   every whole record in it (RecordReader). The send thread looks at the
//   stop request at least every kIoWaitMs, the receive thread at least every
//   kRecvWaitMs (under Wine shutdown() ends a wait for writability but not
//   one for readability), which bounds close().
#pragma once

#include <winsock2.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/link/AeadSession.h"
#include "core/base/Text.h"
#include "core/base/Endpoint.h"
#include "core/base/NativeSync.h"
#include "core/link/LinkQueues.h"
#include "core/link/MediaFragments.h"
#include "core/link/Packet.h"
#include "core/link/PayloadPool.h"
#include "core/link/PongArrivals.h"
#include "core/link/Reassembly.h"
#include "core/link/SendHistory.h"
#include "core/link/StreamState.h"

namespace kelvaron {

enum class LinkEvent : uint32_t {
  Queued = 0,  // a message was queued for the owner
  Down = 1,    // the link went down by itself
};

constexpr size_t kMaxPendingHandshakes = 6;
constexpr size_t kMaxPendingPerAddress = 2;  // direct handshakes from one source address
constexpr int64_t kHandshakeCutMs = 4000;   // a handshake not done by then loses its socket
constexpr int kListenBacklog = 8;
constexpr int kIoWaitMs = 250;              // longest sleep of an I/O thread between looks at its flags
constexpr int kRecvWaitMs = 100;            // the TCP receive thread's wait for the socket: close() waits it out
constexpr int kRefusedRetryMs = 5;          // receive thread, while the receive queue is full
constexpr int64_t kHeldReadsLogMs = 999;
constexpr int kSendLastPollMs = 4;
constexpr int64_t kSendLastWaitMs = 100;
constexpr uint32_t kMaxRttMs = 60000;
constexpr size_t kUdpRelayHeaderBytes = 20;  // "KVR1" and the 16-byte relay ticket
constexpr size_t kMaxRelayedDatagram = 1864;

// One host handshake in progress on an incoming socket.
struct PendingHandshake {
  PendingHandshake() = default;
  ~PendingHandshake();  // shuts the socket down, joins the worker, closes the socket
  PendingHandshake(const PendingHandshake&) = delete;
  PendingHandshake& operator=(const PendingHandshake&) = delete;

  std::thread worker;
  std::atomic<bool> done{false};  // written last by the worker
  SOCKET socket = 0;              // 0 once closed or handed on
  bool relay = false;
  bool success = false;
  int64_t started_ms = 0;
  std::string label;
  std::string extra_text;
  HandshakeOptions options;
  AeadSession session;
  HandshakeResult result;
};

// A finished host handshake that moves into another link (a guest session).
struct LinkHandover {
  LinkHandover() = default;
  ~LinkHandover();  // closes a socket that was never adopted
  LinkHandover(const LinkHandover&) = delete;
  LinkHandover& operator=(const LinkHandover&) = delete;

  SOCKET socket = 0;
  bool relay = false;
  AeadSession session;
  bool bound = false;
  int32_t password_index = -1;
  bool trusted = false;
  std::string fingerprint;
  std::string label;
};

struct HandoverTake {
  uint32_t status = 0;  // 0 nothing finished, 1 success, 2 failure
  bool relay = false;
  uint32_t code = 0;    // the handshake's failure code when status is 2
  std::string fingerprint;
  std::string label;
  std::unique_ptr<LinkHandover> handover;  // present when status is 1
};

// Figures of a link's reliable stream over UDP.
struct StreamFigures {
  double cwnd = 0;
  double srtt = 0;  // ms, 0 without a sample
  uint64_t retransmits = 0;
  uint64_t timeouts = 0;  // retransmission time-outs that fired
  uint64_t refusals = 0;  // segments the socket refused to send
  uint32_t snd_nxt = 0;
  uint64_t backlog = 0;  // bytes queued or in flight
};

// Receives one datagram: the byte count, 0 for nothing (or an error that
// concerns one datagram only), -1 for an error; `wsa_error` gets the Winsock
// error (WSAECONNRESET for an ICMP port-unreachable reply). The UDP thread
// receives through this seam so that tests can make up ICMP errors, which
// Wine never reports.
using UdpReceiveFn = int (*)(SOCKET socket, void* buffer, int capacity, std::string* source, uint16_t* port,
                             int wait_ms, int* wsa_error);
// Sends one datagram: the byte count, or -1 when the socket refused it. The
// link sends through this seam so that tests can have a send refused, as a
// busy socket under Wine now and then does.
using UdpSendFn = int (*)(SOCKET socket, const void* data, int length, const std::string& host, uint16_t port);
#if defined(KELVARON_TEST_BUILD)
void set_udp_send_for_tests(UdpSendFn fn);        // nullptr restores the real one
void set_udp_receive_for_tests(UdpReceiveFn fn);  // nullptr restores the real one
int real_udp_receive_for_tests(SOCKET socket, void* buffer, int capacity, std::string* source, uint16_t* port,
                               int wait_ms, int* wsa_error);
#endif

constexpr uint64_t kMaxStreamBacklog = 2u << 20;  // no further control message while this much waits
constexpr int64_t kFarewellAckMs = 1500;          // how long a farewell on the stream waits for its acknowledgement

class Link {
 public:
  Link();
  // The owner must have closed the link from its own thread first, so that
  // every I/O thread is joined.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // ---- Settings the owner writes before or between sessions.
  void set_password(const std::string& password);
  void set_second_password(const std::string& password);
  void set_reverse_code(const std::string& code);
  void set_require_password(bool on) { require_password_ = on; }
  void set_probe_only(bool on) { probe_only_ = on; }
  void set_answer_pings(bool on) { answer_pings_ = on; }
  void set_drop_on_udp_loss(bool on) { drop_on_udp_loss_ = on; }
  void set_address_filter(std::function<bool(const std::string& address)> filter);
  void set_peer_verdict(std::function<PeerVerdict(const std::string& fingerprint)> verdict);
  void set_rtt_ms(uint32_t rtt);  // at most 60000
  // The clock that stamps arriving Pongs (see pong_age_ms): the owner's own,
  // so that the age and the owner's round trips count in one time.
  void set_arrival_clock(int64_t (*clock)()) { arrival_clock_ = clock ? clock : now_ms; }
  // The identity this link shows in its handshakes; null (the default) is the
  // installation's own. The key must outlive the link's handshakes.
  void set_identity(const IdentityKey* key) { identity_ = key; }

  // ---- Host side.
  // Listens on the port (0: a free one) with its UDP socket on the same
  // number; a UDP port that is taken leaves the link TCP-only.
  bool listen(uint16_t port);
  uint16_t listen_port() const { return listen_port_; }
  // One incoming connection into a handshake worker; false when there is
  // none, when refused, or when 6 handshakes are pending.
  bool accept_one(bool allow_while_connected);
  // Accepts one waiting connection and closes it at once: the host refuses
  // connections for a while. False when none was waiting.
  bool refuse_one();
  // A socket that came through a relay or a punch. On true the link owns the
  // socket; on false it stays the caller's.
  bool adopt(SOCKET socket, bool relay, bool allow_while_connected, const std::string& extra);
  // 0 nothing finished, 1 a handshake succeeded and is now the link's
  // connection, 2 one failed.
  int take_pending();
  HandoverTake take_pending_handover();
  bool adopt_handover(std::unique_ptr<LinkHandover> handover);
  void stop_pending();
  size_t pending_count() const { return pending_.size(); }

  // ---- Controller side.
  bool connect(const std::string& host, uint16_t port, const std::atomic<bool>* cancel);
  // Over a connected socket (relayed or punched); the link owns it afterwards.
  bool connect_over(SOCKET socket, bool relay);
  // Any thread: shuts the TCP socket down in both directions, which breaks a
  // connect, relay exchange or handshake in progress on it at once.
  void shut_down_socket();

  // ---- Messages.
  void start_io(std::function<void(LinkEvent)> on_event);
  // Queues a message for the peer; false (and the message is dropped) when the
  // link is not connected, when a Video finds 4 already waiting, or when the
  // control queue is full.
  bool send(Packet&& message);
  // The same, but only into the connection whose epoch() the caller noted:
  // a worker left over from an earlier connection can never send into a newer
  // one.
  bool send(Packet&& message, uint64_t epoch);
  size_t queued() const;
  size_t queued_video() const;
  // Swaps the receive queue with `out`. What `out` held is discarded; its
  // payload buffers are kept (up to kPayloadPoolBytes) and received messages
  // are opened into them, so an owner that drains into the same vector each
  // time frees its previous batch this way and spares the receive thread
  // fresh buffers.
  size_t drain(std::vector<Packet>* out);
  // How the receive thread came by its payload buffers on this link.
  PayloadPoolCounts payload_pool_counts() const { return payload_pool_.counts(); }
  // Waits up to `wait_ms` while the receive queue is empty and the
  // connection stands.
  void wait_received(int wait_ms);
  // The host's input thread: waits up to `wait_ms` for Pointer, Key and
  // TypeText messages and takes them all.
  size_t take_input(std::vector<Packet>* out, int wait_ms);
  // For a Pong just taken from the receive queue: the milliseconds since its
  // receive thread delivered it (0 when unknown), so that a round trip leaves
  // out the time the message waited for its owner.
  int64_t pong_age_ms(uint32_t value);
  // Ends the connection: the I/O threads stop and are joined (except the
  // calling one), the TCP socket is closed, queues and keys are cleared. The
  // listening and UDP sockets stay open for reuse.
  void close();
  // Closes the listening and UDP sockets too: the host stops listening.
  void unlisten();
  // A farewell: send, wait at most 100 ms for the queues to empty, close.
  void send_last(Packet&& message);
  // The same with a wait of its own: for an owner on a thread that nobody
  // waits for, whose I/O threads have only just been started.
  void send_last(Packet&& message, int64_t wait_ms);

  // ---- State the owners read.
  uint64_t epoch() const { return epoch_.load(); }
  int32_t last_result() const { return last_result_.load(); }
  bool password_bound() const { return password_bound_.load(); }
  int32_t password_index() const { return password_index_.load(); }
  bool peer_trusted() const { return peer_trusted_.load(); }
  std::string peer_label() const;
  std::string peer_fingerprint() const;
  std::string attempt_label() const;
  std::string extra_text() const;
  // This side's IPv4 address of the TCP connection, "" when none.
  std::string local_address() const;
  bool relay_kind() const { return relay_kind_.load(); }
  bool connected() const { return connected_.load(); }
  bool running() const { return running_.load(); }
  bool udp_up() const { return udp_up_.load(); }
  uint16_t udp_port() const { return udp_port_.load(); }
  int64_t last_receive_ms() const { return last_receive_ms_.load(); }
  uint64_t bytes_received() const { return bytes_received_.load(); }
  bool video_dropped() const { return video_dropped_.load(); }
  void clear_video_dropped() { video_dropped_ = false; }
  int32_t video_dropped_in() const { return video_dropped_in_.load(); }
  bool peer_switched() const { return peer_switched_.load(); }
  int32_t udp_loss_permille() const { return udp_loss_permille_.load(); }
  int32_t video_loss_events() const { return video_loss_events_.load(); }
  int32_t messages_repaired() const { return messages_repaired_.load(); }
  int32_t messages_lost() const { return messages_lost_.load(); }
  // Read-and-reset forms, for figures taken once per period.
  bool take_video_dropped() { return video_dropped_.exchange(false); }
  int32_t take_video_dropped_in() { return video_dropped_in_.exchange(0); }
  int32_t take_video_loss_events() { return video_loss_events_.exchange(0); }
  int32_t take_messages_repaired() { return messages_repaired_.exchange(0); }
  int32_t take_messages_lost() { return messages_lost_.exchange(0); }

  // ---- Media over UDP (driven by the UDP path once it is up).
  // Fragments, seals and sends a Video, Audio or Cursor message to the peer's
  // UDP address and keeps it for resending. False when it must go over TCP.
  bool udp_send_media(const Packet& message);
  // Serves a resend request that arrived from `source`.
  void udp_resend(const ResendRequest& request, const UdpAddress& source);
  // One datagram to an address, framed for the UDP relay when it goes there.
  int udp_send(SOCKET socket, const std::vector<uint8_t>& datagram, const std::string& host, uint16_t port);
  // Clears what a UDP path learnt and the media state of both directions.
  void reset_udp_state();

  // ---- The UDP path (LinkUdp.cpp).
  // Timing of the UDP path's checks; tests shorten them.
  struct UdpTimes {
    int64_t probe_ms = 40;             // probes to the candidates while the path is down
    int64_t query_ms = 300;            // public-address queries
    int64_t relay_keepalive_ms = 2000; // answers through the UDP relay while the path is up
    int64_t keepalive_ms = 1000;       // a probe to the peer after this long without a datagram
    int64_t silence_ms = 6000;         // the path is gone after this long without a datagram
    int64_t relay_gone_silence_ms = 2500;  // controller, after the relay connection closed
    int64_t icmp_silence_ms = 1000;        // controller, with ICMP port-unreachable replies
  };
  void set_udp_times(const UdpTimes& times);
  // The peer's candidate addresses to probe (filtered, at most 10).
  void add_peer_candidate(const std::string& host, uint16_t port);
  void clear_peer_candidates();
  size_t peer_candidate_count() const;
  // The UDP relay with this side's 16-byte ticket; replaces an earlier relay.
  void set_udp_relay(const std::string& host, uint16_t port, const uint8_t* ticket);
  // The server that tells this side its public UDP address.
  void set_reflexive_server(const std::string& host, uint16_t port);
  bool reflexive_set() const;
  // Forgets the public address and draws a new query identifier, so that
  // the UDP thread asks again (up to 12 more queries).
  void renew_public_query();
  // Results of the public-address queries and the NAT measurement.
  bool public_address(Endpoint* out) const;
  bool predicted_peer_port(uint16_t* out) const;
  bool nat_probing_done() const;
  bool udp_dual_stack() const;
  // The peer's UDP address once the path is up.
  bool peer_udp_address(Endpoint* out) const;
  bool via_udp_relay() const;
  // Keeps direct UDP off: only the UDP relay is probed and answered.
  void set_relay_only(bool on) { relay_only_ = on; }
  bool send_probe(const std::string& host, uint16_t port, bool answer);
#if defined(KELVARON_TEST_BUILD)
  // Two links on one test machine probe each other on loopback.
  void set_loopback_candidates_for_tests(bool on) { loopback_candidates_ = on; }
  SOCKET udp_socket_for_tests() const;
  // On a loaded test machine the send thread may not run within send_last's
  // 100 ms; a test that judges what arrives, not that bound, widens it.
  void set_send_last_wait_for_tests(int64_t ms) { send_last_wait_ms_ = ms; }
#endif

  // ---- The reliable stream over UDP (LinkStream.cpp).
  // Lets control, input and files move to the stream once a direct UDP path
  // is up; the engines pass on = the link runs through a relay.
  void enable_udp_stream(bool on);
  bool switched() const { return switched_.load(); }
  bool relay_closed() const { return relay_closed_.load(); }
  StreamFigures stream_figures() const;

 private:
  enum class Delivery { Queued, Refused, Answered, Stale };

  HandshakeOptions handshake_options(bool host_side) const;
  void apply_handshake_result(const HandshakeResult& result, const std::string& label, bool success);
  bool start_pending_handshake(SOCKET socket, bool relay, const std::string& label, const std::string& extra);
  // Takes out the first finished pending handshake (joining its worker), cutting
  // the ones that have dragged on too long; none when none has finished.
  std::unique_ptr<PendingHandshake> take_finished_pending();
  bool client_handshake(SOCKET socket, const std::string& label);
  void prepare_connect();
  void begin_connection();
  void ensure_udp_socket(const char* failure_line);
  void close_udp_socket();
  SOCKET tcp_socket() const;

  bool send_impl(Packet&& message, const uint64_t* epoch);
  Delivery deliver(Packet& message, uint64_t epoch, bool* was_empty);
  void request_stop();
  void fail_link(uint64_t epoch);
  void raise(LinkEvent event);
  bool alive(uint64_t epoch) const;
  void tcp_recv_loop(uint64_t epoch);
  void tcp_send_loop(uint64_t epoch);
  bool send_record(const std::vector<uint8_t>& record, uint64_t epoch);
  // Joins every I/O thread except the calling one; true when none is left
  // running but the caller. Only one close joins at a time: an I/O thread
  // that finds another close joining returns false at once, the owner waits
  // for that close and then joins what is left.
  bool join_io_threads();

  // Sockets.
  SOCKET listen_socket_ = 0;  // owner's thread
  std::atomic<uint16_t> listen_port_{0};
  SOCKET tcp_socket_ = 0;     // under socket_mutex_
  mutable std::mutex socket_mutex_;

  // UDP addressing, under udp_mutex_.
  mutable std::mutex udp_mutex_;
  SOCKET udp_socket_ = 0;
  // One datagram at a time leaves the link's UDP sockets: the send thread's
  // media, the stream's segments and the UDP thread's answers. Under Wine a
  // socket that does not block refuses a datagram while another thread's
  // send on it is under way, and the refused one waits for room.
  std::mutex udp_send_mutex_;
  std::atomic<uint16_t> udp_port_{0};
  std::string peer_udp_host_;
  uint16_t peer_udp_port_ = 0;
  bool udp_relay_set_ = false;
  std::string udp_relay_host_ = "127.0.0.1";
  uint16_t udp_relay_port_ = 19000;
  std::array<uint8_t, kUdpRelayHeaderBytes> udp_relay_header_{};

  // Owner settings.
  std::function<void(LinkEvent)> on_event_;  // set by start_io before the threads start
  std::function<bool(const std::string&)> address_filter_;
  std::function<PeerVerdict(const std::string&)> peer_verdict_;
  std::atomic<bool> require_password_{false};
  std::atomic<bool> probe_only_{false};
  std::atomic<bool> answer_pings_{false};
  std::atomic<bool> drop_on_udp_loss_{false};
  std::atomic<uint32_t> rtt_ms_{0};
  std::atomic<int64_t (*)()> arrival_clock_{now_ms};
  const IdentityKey* identity_ = nullptr;

  // Connection state.
  std::atomic<bool> peer_trusted_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> udp_up_{false};
  std::atomic<uint64_t> epoch_{1};  // changes at every connection and close
  std::atomic<int32_t> udp_loss_permille_{0};
  std::atomic<int64_t> last_receive_ms_{0};
  std::atomic<uint64_t> bytes_received_{0};
  std::atomic<int32_t> video_dropped_in_{0};

  // Send side, under send_mutex_.
  mutable NativeMutex send_mutex_;
  NativeCondition send_ready_;
  ControlQueue control_queue_;
  MediaQueue media_queue_;
  bool full_logged_ = false;
  std::atomic<bool> sending_{false};

  // Receive side, under receive_mutex_.
  mutable NativeMutex receive_mutex_;
  NativeCondition received_;  // a message was queued
  NativeCondition drained_;   // the receive queue gave room
  ReceiveQueue receive_queue_;
  std::vector<Packet> input_queue_;
  PongArrivals pong_arrivals_;
  PayloadPool payload_pool_;  // its own lock: drain gives, the receive thread takes

  // I/O threads, under threads_mutex_.
  std::mutex threads_mutex_;
  std::condition_variable joins_done_;  // with threads_mutex_: joining_ was cleared
  bool joining_ = false;                // a close is joining the I/O threads
  std::thread recv_thread_;
  std::thread send_thread_;
  std::atomic<int> io_threads_live_{0};

  // Handshakes.
  std::vector<std::unique_ptr<PendingHandshake>> pending_;  // owner's thread
  std::atomic<bool> relay_kind_{false};
  AeadSession session_;
  std::atomic<int32_t> last_result_{0};
  std::atomic<bool> password_bound_{false};
  std::atomic<int32_t> password_index_{-1};

  mutable std::mutex label_mutex_;
  std::string peer_label_;
  std::string peer_fingerprint_;
  std::string attempt_label_;
  std::string extra_text_;

  mutable std::mutex password_mutex_;
  std::string password_;
  std::string second_password_;
  std::string reverse_code_;

  // Media state.
  std::atomic<bool> video_dropped_{false};
  std::atomic<int32_t> video_loss_events_{0};
  std::atomic<int32_t> messages_repaired_{0};
  std::atomic<int32_t> messages_lost_{0};
  uint32_t next_message_number_ = 1;  // send thread
  std::array<uint16_t, 3> frame_numbers_{};  // send thread; Video, Audio, other
  SendHistory history_;
  Reassembly reassembly_;  // the UDP thread's

  // Stream flags the receive thread sets; the reliable stream over UDP reads them.
  std::atomic<bool> peer_switched_{false};
  std::atomic<bool> stream_used_{false};

  // ---- UDP path (LinkUdp.cpp).
  struct NatProbeState {
    int32_t main_sent = 0;      // queries from the link's socket for main_id
    uint64_t main_id = 0;
    int64_t last_pass_ms = 0;
    int64_t last_main_ms = 0;
    int64_t last_probe_ms = 0;
    int64_t last_probes_ms = 0;  // probes to the candidates
    int32_t probe_sent = 0;      // queries from nat_probe_socket_
    bool finished = false;
    uint64_t probe_id = 0;
    std::string second_host;
    uint16_t second_port = 0;
    bool second_known = false;
  };
  void udp_loop(uint64_t epoch);
  void udp_on_datagram(const uint8_t* data, size_t length, const std::string& host, uint16_t port, uint64_t epoch);
  void udp_on_plaintext(const uint8_t* data, size_t length, const std::string& host, uint16_t port, uint64_t epoch);
  void udp_on_probe(bool answer, const std::string& host, uint16_t port);
  void udp_deliver(uint64_t epoch);
  void udp_send_requests();
  void udp_idle_step(uint64_t epoch);
  void nat_tick(NatProbeState& nat, int64_t now);
  void finish_nat_probe(NatProbeState& nat);
  bool udp_path_gone(int64_t now, uint64_t epoch);
  void udp_keepalive(int64_t now, int64_t* last_sent);
  bool switch_due() const;
  bool send_udp_switch(uint64_t epoch);
  // The TCP path failed: true when the session goes on over UDP instead.
  bool tcp_path_closed();

  // ---- Stream (LinkStream.cpp).
  void stream_append(const Packet& message);
  void stream_pump(int64_t now);
  void stream_on_segment(const uint8_t* data, size_t length, uint64_t epoch);
  void stream_deliver(uint64_t epoch);
  bool stream_hand_over(Packet& message, uint64_t epoch);
  void stream_reset();
  bool stream_farewell(Packet&& message, int64_t wait_ms);
  // The UDP thread's work while its own event handler waits for a farewell's
  // acknowledgement: one wait of up to `wait_ms` for a datagram, of which
  // only stream acknowledgements and probes are taken.
  bool on_udp_thread() const;
  void udp_take_acks(int wait_ms);

  // UDP addressing and results, under udp_mutex_.
  std::vector<Endpoint> peer_candidates_;
  std::vector<Endpoint> probe_targets_;  // addresses probed back once because they probed us
  Endpoint former_peer_;                 // the peer of a path that fell silent, probed with the candidates
  Endpoint moved_peer_;                  // while up: another address of the peer that answered our probe
  int64_t moved_peer_heard_ms_ = 0;      // when moved_peer_ was last heard
  std::string reflexive_host_ = "127.0.0.1";
  uint16_t reflexive_port_ = 19000;
  bool reflexive_set_ = false;
  uint64_t reflexive_query_id_ = 0;
  std::string public_host_ = "127.0.0.1";
  uint16_t public_port_ = 19000;
  bool public_known_ = false;
  uint16_t predicted_peer_port_ = 0;
  bool prediction_ready_ = false;
  bool nat_probing_done_ = false;
  SOCKET nat_probe_socket_ = 0;
  UdpTimes udp_times_;
  std::atomic<bool> via_udp_relay_{false};
  std::atomic<bool> relay_only_{false};
  std::atomic<bool> loopback_candidates_{false};
  int64_t send_last_wait_ms_ = kSendLastWaitMs;  // the owner's

  // The UDP thread's (and close()'s once it is joined).
  std::thread udp_thread_;  // under threads_mutex_
  std::atomic<int64_t> last_udp_receive_ms_{0};
  std::atomic<uint32_t> icmp_unreachable_{0};
  std::vector<uint8_t> udp_plain_;
  std::vector<Packet> udp_completed_;
  std::vector<ResendRequest> udp_requests_;

  // Stream: StreamState under stream_mutex_; the reader and the held message
  // are the UDP thread's.
  mutable std::mutex stream_mutex_;
  std::condition_variable stream_acked_;  // with stream_mutex_
  StreamState stream_;
  std::atomic<bool> stream_enabled_{false};
  std::atomic<bool> switched_{false};
  std::atomic<bool> relay_closed_{false};
  std::atomic<int64_t> relay_closed_ms_{0};
  std::atomic<uint64_t> stream_backlog_{0};
  StreamMessageReader stream_reader_;
  Packet stream_held_message_;
  bool stream_held_ = false;
};

}  // namespace kelvaron
