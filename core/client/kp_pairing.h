/* How a pairing code becomes the link's pre-shared key, shared by the desktop application and
 * every phone application built on this client: the code's UTF-8 bytes, padded to
 * KP_PAIRING_KEY_MIN_LEN bytes with KP_PAIRING_KEY_FILLER when shorter, never cut. Both sides
 * must pad alike or no handshake succeeds. The filler is a build setting (CMake
 * KP_PAIRING_KEY_FILLER); 0xFF never occurs in UTF-8 text, so no two codes pad to one key. */
#ifndef KP_PAIRING_H
#define KP_PAIRING_H

#ifndef KP_PAIRING_KEY_FILLER
#define KP_PAIRING_KEY_FILLER 0xFF
#endif

#define KP_PAIRING_KEY_MIN_LEN 32

#endif /* KP_PAIRING_H */
