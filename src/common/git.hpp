// The name code written against the flat layout includes; the module is in src/core.
#pragma once

#include "core/git/git.hpp"
#include "core/git/stamp.hpp"
