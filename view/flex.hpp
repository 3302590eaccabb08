#pragma once
// Key material of the machine identity: minting and signing.

namespace quillmore::view {}
