#pragma once

// The UPnP client of one session's UPnP handler.
// Placeholder: device discovery, port mapping and removal over miniupnpc come
// with the server-link work.
class MiniUPnPWrapper {
public:
    MiniUPnPWrapper();
    ~MiniUPnPWrapper();
};
