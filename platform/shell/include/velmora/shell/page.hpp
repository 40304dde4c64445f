#pragma once
// The framework's default page: one root element and the bridge script that applies mutation
// batches to the DOM and reports events. Both hosts serve this same page; only the transport
// between page and program differs.

#include <string>
#include <string_view>

namespace velmora::shell {

enum class Transport {
  webkit,  // batches by script evaluation, events by the "velmora" script message handler
  http,    // batches by long polling GET /bridge/batches, events by POST /bridge/events
};

// Id of the one root element the component tree is mounted into.
inline constexpr std::string_view ROOT_ELEMENT_ID = "velmora-root";

std::string default_page(Transport transport);

// The bridge script alone (what the page embeds).
std::string_view bridge_script();

}  // namespace velmora::shell
