// List and get entry points of the RAR reader (declared in archive/archive.h).
#pragma once
#include "archive/archive.h"

