// P6: one workspace made and unmade with the default settings, through the
// host as the server's workspace manager does it (wsConstruct with its
// initial chunks for zones 4, 3, 5 and 6, then wsDestruct). The module alone
// has this cost; no allocator is compared. An item is one cycle.
#pragma once

namespace qdhost {
class Host;
}

namespace bench {

void registerWorkspaceCycle(qdhost::Host& host);

}  // namespace bench
