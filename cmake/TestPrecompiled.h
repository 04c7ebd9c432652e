// The agent's common headers plus the test framework, for every test program.
#pragma once

#include "Precompiled.h"

#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
