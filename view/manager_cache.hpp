#pragma once
// The known managers cache, read once at start-up.

namespace quillmore::view {}
