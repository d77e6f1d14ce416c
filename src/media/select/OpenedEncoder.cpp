/*
 * Tries encoder backends in a fixed order of preference and keeps the first that opens. open
 * builds the config, select walks the names, and try_name makes a candidate for each and hands it
 * to try_backend, which filters, opens and stores it. The sink in output has to be set before that
 * walk, because it is passed on when a backend is accepted.
 */
#include "media/select/OpenedEncoder.h"

#include "core/base/Text.h"
#include "media/encode/VpxBackend.h"
#include "media/mf/MfBackend.h"
#include "media/mf/MfGpuBackend.h"
#include "media/nvenc/NvencBackend.h"

namespace kelvaron {

std::unique_ptr<IEncoderBackend> make_encoder_candidate(const std::string& name) {
  if (name == "nvenc") return make_nvenc_backend();
  if (name == "mfgpu") return make_mfgpu_backend();
  if (name == "mfhw") return make_mf_backend(true);
  if (name == "vpx") return std::make_unique<VpxBackend>();
  if (name == "mf") return make_mf_backend(false);
  return nullptr;
}

const std::string& forced_encoder_name() {
  static const std::string value = get_env("KELVARON_ENCODER");
  return value;
}

OpenedEncoder::~OpenedEncoder() {
  if (backend) backend->close();
}

void OpenedEncoder::destroy(OpenedEncoder* holder) {
  if (!holder) return;
  // Closed and released while output is still set; the destructor then finds backend null and does
  // not close it twice.
  if (holder->backend) holder->backend->close();
  holder->backend.reset();
  holder->output = nullptr;
  delete holder;
}

bool OpenedEncoder::open(ID3D11Device* device, uint32_t width, uint32_t height, uint32_t bitrate, uint32_t fps,
                         uint32_t flags) {
  // Clears the lowest bit: 17 becomes 16 and still passes the check below, 15 becomes 14 and
  // fails.
  width &= ~1u;
  height &= ~1u;
  if (width < 16 || height < 16) return false;
  EncoderConfig config;
  config.width = width;
  config.height = height;
  config.bitrate = bitrate;
  config.fps = fps;
  config.flags = flags;
  config.is_444 = 0;
  config.device = device;
  return select(config, (flags & (kCapVp9_444 | kCapHevc444)) != 0);
}

bool OpenedEncoder::try_name(const char* name, const EncoderConfig& config) {
  return try_backend(name, factory ? factory(name) : make_encoder_candidate(name), config);
}

bool OpenedEncoder::select(EncoderConfig& config, bool want_444) {
  backend.reset();
  const bool hardware = (config.flags & kFlagHardwareOff) == 0;
  if (want_444) {
    // Written into the caller's config: is_444 stays 1 when one of these two opens and goes back
    // to 0 when both fail.
    config.is_444 = 1;
    if (hardware && try_name("nvenc", config)) return true;
    if (try_name("vpx", config)) return true;
    config.is_444 = 0;
  }
  if (hardware) {
    if (try_name("nvenc", config)) return true;
    if (config.device && try_name("mfgpu", config)) return true;
    if (try_name("mfhw", config)) return true;
  }
  if (try_name("vpx", config)) return true;
  return try_name("mf", config);
}

bool OpenedEncoder::try_backend(const std::string& name, std::unique_ptr<IEncoderBackend> candidate,
                                const EncoderConfig& config) {
  if (!candidate) return false;
  const std::string& forced = forced_encoder_name();
  // A forced name gets no substitute: with "mf" forced, the other names are refused here, and if
  // "mf" then fails to open, backend stays null.
  if (!forced.empty() && forced != name) return false;
  if (!candidate->open(config)) return false;
  backend = std::move(candidate);
  if (backend->is_async()) backend->set_output(output);
  return true;
}

}  // namespace kelvaron
