#pragma once
// The renderer event handling: QiraRenderActionHandle turns every event the
// renderer reports (DmrEventCallback) into a player command, a mirror start
// or stop, or a state answer.
//
//  - Pause (7), Play (8), Seek (10), SetMute (21), SetVolume (23) go to the
//    current player and are ignored while there is none.
//  - GetMute (20) and GetVolume (22) ask the player to report; without a
//    player GetMute writes nothing and GetVolume writes the start-up volume
//    "100" into `Volume`.
//  - SetAVTransportURI (11): a mirror item ("object.item.mirror" in the
//    metadata) ends what is shown, records the phone's address and port from
//    the URI ("ip:port"), starts a new mirror session (IKvMirrorView::
//    BeginSession), tells the phone "POST /eventMirrorStart
//    HTTP/1.1\r\n\r\n" and shows the mirror window. Web and file items are
//    ignored. Anything else hides the mirror window (telling a mirroring
//    phone "POST /eventStopByUser HTTP/1.1\r\n\r\n"), stops the running
//    player and plays the URI as media or as a picture.
//  - Stop (13): hides the mirror window, telling the phone, forgets the phone
//    and stops the player.
//
// Threads: the handler runs on the renderer's worker threads, several at
// once. Pushes and Stops are carried out one at a time (they stop and start
// the one player and move the mirror session); the other events do not wait
// for them. The client address (ClientAddress()) has its own lock and
// `PushedItemIsMedia` is atomic.
#include <cstdint>
#include <string_view>

#include "KvMirrorView.h"
#include "KvPlayer.h"
#include "qirarender.h"

// The renderer callback. Returns 0.
int QiraRenderActionHandle(int eventCode, int pairCount, const DmrEventArg* pairs);

// The player that pushed URLs go to; null (the start value): no player, so
// pushed media are not played and player events are ignored. The object
// must outlive every handler call that may see it: clear it only after the
// renderer has stopped.
void ProtocolSetPlayer(IKvPlayer* player);
// The mirror window; null (the start value): no window. Same lifetime rule.
void ProtocolSetMirrorView(IKvMirrorView* view);

// The user closed the mirror window (called on the thread that saw it):
// tells the phone "POST /eventStopByUser HTTP/1.1\r\n\r\n" and forgets that
// a mirror push showed the window. The phone's address is kept.
void ProtocolMirrorClosedByUser();

// 1 when the last pushed URL is played as video or audio, 0 for a picture.
int PushedItemIsMedia();

// A seek target "h:m:s" as a count of seconds: the hours are read from at
// most the first three characters, the minutes from at most the three after
// the first colon, the seconds from at most 31 after the second colon, each
// as a decimal number up to its first non-digit (a fraction is dropped).
// false without two colons.
bool ParseSeekTarget(std::string_view target, int64_t* seconds);

// A pushed item is a picture when its URI holds a picture extension (".jpg",
// ".JPG", ".jpeg", ".JPEG", ".bmp", ".BMP", ".png", ".PNG", anywhere) or
// its metadata says "object.item.imageItem".
bool IsPictureItem(std::string_view uri, std::string_view metadata);
