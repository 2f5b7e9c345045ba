#include "Platform/PlatformTypes.h"
