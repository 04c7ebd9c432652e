#include "server/MiniUPnPWrapper.h"

MiniUPnPWrapper::MiniUPnPWrapper() = default;
MiniUPnPWrapper::~MiniUPnPWrapper() = default;
