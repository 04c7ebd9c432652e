#pragma once
// Kept for existing includes; the capture lives in tests/LogCapture.h.
#include "../LogCapture.h"
