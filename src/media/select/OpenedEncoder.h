// Picks the best encoder that opens for a picture size, bitrate, frame rate
// and capability word, and holds it for the host's encoder pipeline.
//
// Threads: everything but `output` runs on the host's session worker thread;
// an asynchronous backend calls its copy of `output` on its own thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "media/encode/EncoderBackend.h"

namespace kelvaron {

// Makes a fresh, closed candidate for one of the selection's names ("nvenc",
// "mfgpu", "mfhw", "vpx", "mf"); null when this build has no such encoder.
using EncoderFactory = std::function<std::unique_ptr<IEncoderBackend>(const std::string& name)>;
std::unique_ptr<IEncoderBackend> make_encoder_candidate(const std::string& name);

// KELVARON_ENCODER as first read by this process (empty: any encoder).
const std::string& forced_encoder_name();

class OpenedEncoder {
 public:
  OpenedEncoder() = default;
  ~OpenedEncoder();
  OpenedEncoder(const OpenedEncoder&) = delete;
  OpenedEncoder& operator=(const OpenedEncoder&) = delete;

  // Rounds the size down to even and selects; false without trying anything
  // when a side is then below 16. Asks for 4:4:4 when flags hold 0x4 or 0x200000.
  bool open(ID3D11Device* device, uint32_t width, uint32_t height, uint32_t bitrate, uint32_t fps, uint32_t flags);
  // Drops the current backend and tries the candidates in order: with
  // want_444 "nvenc" and "vpx" in 4:4:4, then "nvenc", "mfgpu", "mfhw", "vpx",
  // "mf" in 4:2:0 (hardware ones only without 0x40000000, "mfgpu" only with a
  // device). The first that opens is kept.
  bool select(EncoderConfig& config, bool want_444);
  // Opens the candidate with `config` unless KELVARON_ENCODER names another;
  // on success it replaces the current backend.
  bool try_backend(const std::string& name, std::unique_ptr<IEncoderBackend> candidate,
                   const EncoderConfig& config);
  // Closes and deletes the backend, then the holder itself.
  static void destroy(OpenedEncoder* holder);

  std::unique_ptr<IEncoderBackend> backend;  // null while nothing is open
  EncodedOutput output;                      // the pipeline's sink
  EncoderFactory factory;                    // empty: make_encoder_candidate

 private:
  bool try_name(const char* name, const EncoderConfig& config);
};

}  // namespace kelvaron
