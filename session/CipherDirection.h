// Which way a cipher operation runs. Encryption and decryption share one operation state and
// one code path; the direction says where they part (the padding added or removed, the key
// half used, the checks and traces each has always had).
#pragma once

enum class CipherDirection { Encrypt, Decrypt };
