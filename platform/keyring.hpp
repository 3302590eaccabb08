#pragma once
// The desktop secret store (Secret Service through libsecret).

namespace quillmore::platform {}
