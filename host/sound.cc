#include "host/sound.h"

#include <gio/gio.h>
#include <gst/gst.h>

#include <map>
#include <memory>
#include <string>

#include "host/assets.h"

namespace orvanel::host {
namespace {

// The embedded WAV file of a sound, or nullptr. Names are lower-case letters
// only, so "<name>-" can't be the start of another sound's file name.
const Asset* soundAsset(std::string_view name) {
  if (name.empty()) return nullptr;
  for (char c : name) {
    if (c < 'a' || c > 'z') return nullptr;
  }
  std::string prefix = "/" + std::string(name) + "-";
  for (const auto& asset : assetTable()) {
    if (asset.path.starts_with(prefix) && asset.path.ends_with(".wav") &&
        asset.path.find('-', prefix.size()) == std::string_view::npos) {
      return &asset;
    }
  }
  return nullptr;
}

// One sound's pipeline: the decompressed file from a seekable memory stream,
// parsed, converted to what the desktop's audio output takes. Between plays
// it rests in NULL, so no audio device or streaming thread is held; a play
// takes it through READY, which rewinds it to the start.
class Player {
 public:
  Player(std::string_view name, std::string bytes) {
    auto* owned = new std::string(std::move(bytes));
    GBytes* data = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    std::string n(name);
    // The elements carry the sound's name, so that GStreamer's own logs and
    // tracers tell the sounds apart.
    std::string description = "giostreamsrc name=" + n + "-file ! wavparse name=" + n +
                              "-wav ! audioconvert ! audioresample ! autoaudiosink";
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &error);
    if (error) g_error_free(error);
    if (pipeline_) {
      gst_object_set_name(GST_OBJECT(pipeline_), ("sound-" + n).c_str());
      GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline_), (n + "-file").c_str());
      if (source) {
        g_object_set(source, "stream", stream, nullptr);
        gst_object_unref(source);
      }
      GstBus* bus = gst_element_get_bus(pipeline_);
      watch_ = gst_bus_add_watch(bus, &Player::onMessage, this);
      gst_object_unref(bus);
    }
    g_object_unref(stream);
  }
  ~Player() {
    if (!pipeline_) return;
    if (watch_) g_source_remove(watch_);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  void play() {
    if (!pipeline_) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }

 private:
  // The end of the sound, or an audio device that refused it: back to rest.
  static gboolean onMessage(GstBus*, GstMessage* message, gpointer data) {
    auto* self = static_cast<Player*>(data);
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_EOS:
      case GST_MESSAGE_ERROR:
        gst_element_set_state(self->pipeline_, GST_STATE_NULL);
        break;
      default:
        break;
    }
    return G_SOURCE_CONTINUE;
  }

  GstElement* pipeline_ = nullptr;
  guint watch_ = 0;
};

class Sounds {
 public:
  void play(std::string_view name) {
    auto it = players_.find(name);
    if (it == players_.end()) {
      const Asset* asset = soundAsset(name);
      if (!asset) throw CommandError("bad arguments");
      // GStreamer starts with the first sound, not with the program.
      if (!started_) started_ = gst_init_check(nullptr, nullptr, nullptr);
      if (!started_) return;
      std::string bytes;
      try {
        bytes = decompressAsset(*asset);
      } catch (const std::exception&) {
        return;
      }
      it = players_.emplace(std::string(name), std::make_unique<Player>(name, std::move(bytes)))
               .first;
    }
    it->second->play();
  }

 private:
  bool started_ = false;
  std::map<std::string, std::unique_ptr<Player>, std::less<>> players_;
};

}  // namespace

void registerSoundCommands(Dispatcher& dispatcher) {
  auto sounds = std::make_shared<Sounds>();
  dispatcher.add("play_sound", [sounds](const Json& args) -> Json {
    sounds->play(stringArg(args, "name"));
    return nullptr;
  });
}

}  // namespace orvanel::host
