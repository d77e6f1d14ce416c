// The identities this installation remembers ("trust.json" in the data
// folder): the hosts this computer controlled, pinned by device code to the
// fingerprint seen on first contact; the block list of peer fingerprints; and
// two further fingerprint lists ("controllers", "allowed") that the file
// carries and that are kept as they are.
//
// One process-wide store, used from the UI thread, the host engine's threads,
// the session engines' threads and LAN discovery. Every public operation holds
// `mutex_` for its whole duration, file input and output and log lines
// included; no operation calls another public one.
//
// While the file cannot be read (or holds a "hosts" or "blocked" member that is
// not a list) the store never writes it: changes take effect in memory and wait
// in a queue, merged per key, that is replayed onto the file's contents once a
// read succeeds. Callers ask is_readable() to know whether the lists they see
// are the remembered ones.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kelvaron {

constexpr size_t kMaxTrustEntries = 512;     // per list
constexpr size_t kMaxTrustPending = 1024;    // queued changes while unreadable
constexpr int64_t kTrustRetryMs = 2000;

// note_host results.
constexpr uint32_t kPinFirstContact = 0;  // not pinned before: pinned now
constexpr uint32_t kPinSame = 1;          // pinned to this fingerprint (or no code given)
constexpr uint32_t kPinRefused = 2;       // pinned to another fingerprint, or nothing to pin
// trust.json cannot be read and the lists in memory do not name the code: it
// may be pinned to another fingerprint there. Nothing is pinned; the caller
// needs another check (the server's word) before it trusts the host.
constexpr uint32_t kPinUnknown = 3;

class TrustStore {
 public:
  struct Entry {
    std::string key;          // hosts: device code; other lists: fingerprint
    std::string fingerprint;  // 64 hex digits; equal to key outside hosts
    std::string name;         // may be empty
    int64_t first_seen = 0;   // seconds since 1970
    int64_t last_seen = 0;
    int64_t granted = 0;      // 0: unset (reads back as first_seen)
  };

  enum class ChangeKind { Block, Unblock, NoteHost, ForgetHost };

  struct Change {
    ChangeKind kind = ChangeKind::Block;
    std::string key;
    std::string fingerprint;  // NoteHost only
    std::string name;
    int64_t time = 0;         // seconds since 1970
    // Bookkeeping of changes merged in the queue, so that one queued change
    // per key replays like the sequence it stands for:
    int64_t first_time = 0;   // time of the first add merged in: the new entry's first_seen
    bool replace = false;     // an add after a removal: drop the key's entry first
    bool purge = false;       // an Unblock after a Block: the key also leaves controllers and allowed
  };

  static TrustStore& instance();  // on <data_dir>\trust.json

  // A store on its own file. The program uses instance(); tests make their
  // own on temporary files.
  explicit TrustStore(std::wstring path);
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Reads an unreadable file again at once; whether the lists are the file's.
  bool is_readable();
  bool is_blocked(const std::string& fingerprint);
  // True when the block reached the file. False for an empty fingerprint,
  // when the block list is full (kMaxTrustEntries: nothing changes, a block is
  // never made by dropping another), when the file is unreadable (the block
  // holds in memory, is_blocked() is true, and it is written once the file
  // reads again) or when the write failed (held in memory for this run).
  bool block(const std::string& fingerprint, const std::string& name);
  bool unblock(const std::string& fingerprint);
  // One of the kPin* results.
  uint32_t note_host(const std::string& code, const std::string& fingerprint, const std::string& name);
  bool pinned_fingerprint(const std::string& code, std::string* out);
  void forget_host(const std::string& code);
  std::vector<Entry> snapshot_hosts();

 private:
  // All below run with mutex_ held.
  bool commit(Change change);
  bool load(bool force);
  bool save();
  // False only for a block refused because the block list is full.
  bool apply(const Change& change);
  void enqueue(Change change);
  Change make_change(ChangeKind kind, const std::string& key, const std::string& fingerprint,
                     const std::string& name) const;

  const std::wstring path_;
  const int64_t retry_ms_ = kTrustRetryMs;
  std::mutex mutex_;
  // All below under mutex_.
  bool loaded_ = false;
  bool readable_ = true;
  int64_t next_retry_ms_ = 0;
  std::vector<Change> pending_;  // oldest first, at most one per list and key
  std::vector<Entry> controllers_;
  std::vector<Entry> hosts_;
  std::vector<Entry> blocked_;
  std::vector<Entry> allowed_;
};

}  // namespace kelvaron
