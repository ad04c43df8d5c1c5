#include "shell/route.hpp"
#include "platform/text.hpp"
