#pragma once
#include "platform/text.hpp"
#include "checks/result.hpp"
