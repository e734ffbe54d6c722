#pragma once

// File is defined beside the chunk types it travels with; this header lets it be included
// with the other entities too.
#include "api/uploading/File.h"
