// The JSON document of the messaging state: the one mapping between the typed
// records of engine/state.h and their persisted form.
//
// Writing puts members in the order in which the engine's operations create
// them, leaves optional members out when empty and writes null where a record
// holds "no value" (readAt, priv, loc, ...). Reading takes a document as it is:
// nothing is validated beyond the shape or migrated, and a load followed by a
// save gives the same document back. Members this version does not know are
// kept in `unknown` and written back after the known ones (an Invite, whose
// record is shared with the envelope, drops them). A document whose shape does
// not fit (a member of the wrong type, a required member missing) is refused
// as a whole: the reader returns nullopt and never throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/state.h"

namespace orvanel::engine {

Json toJson(const EngineState& s);
Json toJson(const Invite& i);
Json toJson(const OutgoingPairing& p);
Json toJson(const PairRequest& r);
Json toJson(const Contact& c);
Json toJson(const Message& m);
Json toJson(const ImageInfo& i);
Json toJson(const AlertInfo& a);
Json toJson(const Location& l);
Json toJson(const PartialImage& p);
Json toJson(const Group& g);
Json toJson(const OutboxEntry& e);

// fromJson<EngineState>(doc), fromJson<Contact>(record), ... for each record
// type above; nullopt for a value that cannot be mapped.
template <typename T>
std::optional<T> fromJson(const Json& j);

// The document as compact JSON text, and back. Text that is not JSON, or a
// document that cannot be mapped, gives nullopt.
std::string stateToText(const EngineState& s);
std::optional<EngineState> stateFromText(std::string_view text);

// A number as JavaScript's JSON.stringify writes it: integral values within the
// safe range as integers (640, not 640.0), others as the shortest decimal form.
Json jsonNumber(double x);

}  // namespace orvanel::engine
