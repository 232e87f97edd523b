// The interface's seven sounds, played by the host with GStreamer straight
// from the embedded asset table. The page decides which sound and whether it
// is switched on; the host only plays it.
#pragma once

#include "host/dispatcher.h"

namespace orvanel::host {

// Adds play_sound {name} to the dispatcher: plays the embedded sound
// "/<name>-<hash>.wav" from its start, restarting it when it is still
// playing. Each sound has one player, made on its first use and kept for the
// run. Rejects with "bad arguments" for a name the table does not hold; a
// missing or refusing audio device is not an error (the sound just is not
// heard).
void registerSoundCommands(Dispatcher& dispatcher);

}  // namespace orvanel::host
