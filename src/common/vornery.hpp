// The name code written against the flat layout includes; the module is in src/core.
#pragma once

#include "core/home/settings.hpp"
#include "core/home/timestamp.hpp"
#include "core/home/vornery.hpp"
