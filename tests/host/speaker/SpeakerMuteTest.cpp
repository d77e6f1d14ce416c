// The speaker mute: the marker names the muted device for exactly as long as
// this program's mute is in force, a device that was muted already is left
// alone, and a leftover marker unmutes that device (by id) at the next start.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "host/speaker/SpeakerMute.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace kvtest {
namespace {

using kelvaron::EndpointVolume;
using kelvaron::SpeakerMute;
using kelvaron::SpeakerSystem;

// Playback devices by id; the default is the one `default_id` names.
struct Devices {
  // An id that is in the map is a device that exists; a missing id is a device that is gone. The
  // flag is its mute state.
  std::map<std::wstring, bool> muted;
  std::wstring default_id;
  bool refuse_set = false;
  // Counts attempts, refused ones included, so a test can prove that the device was not touched.
  int sets = 0;
};

// Holds only a pointer to the shared state, so a mute outlasts the endpoint object, as it does on
// a real device.
class FakeEndpoint : public EndpointVolume {
 public:
  FakeEndpoint(Devices* devices, std::wstring id) : devices_(devices), id_(std::move(id)) {}
  std::wstring id() const override { return id_; }
  bool get_mute(bool* muted) override {
    *muted = devices_->muted[id_];
    return true;
  }
  bool set_mute(bool mute) override {
    ++devices_->sets;
    if (devices_->refuse_set) return false;
    devices_->muted[id_] = mute;
    return true;
  }

 private:
  Devices* devices_;
  std::wstring id_;
};

class Speaker : public ::testing::Test {
 protected:
  SpeakerSystem system() {
    SpeakerSystem s;
    s.marker_path = marker_;
    // An empty id asks for the default device. The lookup uses count, because operator[] would add
    // the unknown id and make a missing device exist.
    s.open = [this](const std::wstring& id) -> std::unique_ptr<EndpointVolume> {
      const std::wstring wanted = id.empty() ? devices_.default_id : id;
      if (wanted.empty() || !devices_.muted.count(wanted)) return nullptr;
      return std::make_unique<FakeEndpoint>(&devices_, wanted);
    };
    return s;
  }

  TempDir dir_;
  std::wstring marker_ = dir_ / L"speaker_muted";
  Devices devices_{{{L"{0.0.0.00000000}.{speakers}", false}}, L"{0.0.0.00000000}.{speakers}"};
};

// Low byte first, two bytes for each 16-bit wchar_t: L"a" becomes 61 00.
std::string utf16le(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

TEST_F(Speaker, MutesWithAMarkerOfTheIdAndRestores) {
  LogCapture log;
  {
    // The inner scope destroys the object before the log is counted, so a second unmute from its
    // destructor would show up as a count of 2.
    SpeakerMute mute(system());
    ASSERT_TRUE(mute.mute());
    EXPECT_TRUE(devices_.muted[devices_.default_id]);
    EXPECT_EQ(read_file(marker_), utf16le(devices_.default_id));  // no BOM, no terminator
    EXPECT_TRUE(mute.mute());  // a second request changes nothing
    EXPECT_EQ(devices_.sets, 1);
    mute.restore();
    EXPECT_FALSE(devices_.muted[devices_.default_id]);
    EXPECT_FALSE(file_exists(marker_));
  }
  EXPECT_EQ(log.count("speaker muted while being controlled"), 1u);
  EXPECT_EQ(log.count("speaker unmuted"), 1u);
  EXPECT_EQ(log.count("nothing to undo"), 0u);
}

TEST_F(Speaker, AlreadyMutedStaysMutedWithoutMarker) {
  devices_.muted[devices_.default_id] = true;
  {
    SpeakerMute mute(system());
    EXPECT_TRUE(mute.mute());
    EXPECT_FALSE(file_exists(marker_));
    mute.restore();
  }
  EXPECT_TRUE(devices_.muted[devices_.default_id]);
  // Neither mute() nor restore() may call set_mute here, not even to set the state the device
  // already has.
  EXPECT_EQ(devices_.sets, 0);
}

TEST_F(Speaker, FailedMuteLeavesNoMarker) {
  devices_.refuse_set = true;
  LogCapture log;
  SpeakerMute mute(system());
  EXPECT_FALSE(mute.mute());
  EXPECT_FALSE(file_exists(marker_));
  // A failed attempt must not remain as a request.
  EXPECT_FALSE(mute.requested());
  EXPECT_EQ(log.count("speaker not muted: the system refused"), 1u);
}

TEST_F(Speaker, NoDeviceIsReported) {
  // The device stays in the map; only the default is missing, so opening by empty id gives
  // nullptr.
  devices_.default_id.clear();
  LogCapture log;
  SpeakerMute mute(system());
  EXPECT_FALSE(mute.mute());
  EXPECT_EQ(log.count("speaker not muted: no playback device"), 1u);
}

TEST_F(Speaker, ALeftoverMarkerUnmutesThatDeviceEvenWhenAnotherIsDefault) {
  const std::wstring old_id = devices_.default_id;
  devices_.muted[old_id] = true;  // muted by the run that was killed
  devices_.muted[L"{headset}"] = false;
  devices_.default_id = L"{headset}";
  ASSERT_TRUE(write_file(marker_, utf16le(old_id)));
  // The id has to come from the marker. Undoing the mute on the default device would reach the
  // headset and leave the old speakers silent.
  kelvaron::undo_speaker_mute(system());
  EXPECT_FALSE(devices_.muted[old_id]);
  EXPECT_FALSE(file_exists(marker_));
}

TEST_F(Speaker, DamagedOrStaleMarkersAreUndoneAsFarAsPossibleThenDeleted) {
  const std::wstring id = devices_.default_id;
  struct Case {
    const char* name;
    std::string bytes;
    bool unmutes;
  };
  // With an odd length the stray last byte is dropped and the id before it still counts. The
  // overlong marker has 600 characters, 1200 bytes, and reaches no device.
  const Case cases[] = {
      {"empty", "", false},
      {"odd length", utf16le(id) + "x", true},
      {"overlong", utf16le(std::wstring(600, L'a')), false},
      {"a device that is gone", utf16le(L"{gone}"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Muted anew for each row, since the row before may have unmuted it.
    devices_.muted[id] = true;
    ASSERT_TRUE(write_file(marker_, c.bytes));
    LogCapture log;
    kelvaron::undo_speaker_mute(system());
    EXPECT_FALSE(file_exists(marker_));
    EXPECT_EQ(devices_.muted[id], !c.unmutes);
    // The empty marker is left out because it names no device that could be reported as gone.
    if (!c.bytes.empty() && !c.unmutes) {
      EXPECT_EQ(log.count("speaker unmuted (the device is gone, nothing to undo)"), 1u);
    }
  }
}

// Under Wine without an audio server there is no playback device, for real.
TEST(SpeakerReal, APlainPrefixHasNoPlaybackDevice) {
  // Skipping matters for more than the result: with a real device, mute() below would silence the
  // machine running the tests.
  if (kelvaron::open_endpoint_volume(L"")) GTEST_SKIP() << "this machine has a playback device";
  TempDir dir;
  SpeakerSystem system;
  system.marker_path = dir / L"speaker_muted";
  LogCapture log;
  SpeakerMute mute(system);
  EXPECT_FALSE(mute.mute());
  EXPECT_EQ(log.count("speaker not muted: no playback device"), 1u);
  EXPECT_FALSE(file_exists(system.marker_path));
}

}  // namespace
}  // namespace kvtest
