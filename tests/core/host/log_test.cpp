#include "core/host/log.h"
#include <gtest/gtest.h>
