/* libHMBANK: the signing API for banking clients over the Hollowmere PKCS#11 module.
 *
 * SM_initialize loads the module (HOLLOWMERE_MODULE, else /usr/local/lib/libHollowmere.so)
 * and initialises it; SM_getTokenCtx lists the tokens present, each as a token context (a
 * pointer to one element of the returned array); the other calls take such a context.
 * A token has two certificates: number 0 (RSA, the default) and number 1 (SM2); the active
 * one is the one that SM_getTokenActiveCertificate, SM_sign and SM_verify use.
 * Every call may be made from any thread. A signature may wait for the user in the module's
 * PIN dialog, which runs on the host's GUI thread when the host has a Qt application. The
 * library holds none of its locks meanwhile: SM_getTokenNumber answers from any thread, and
 * on the thread whose event loop runs the dialog every query answers (from other threads the
 * module keeps a token's other requests until its login ends). A second SM_sign on a token
 * from the thread that is signing with it fails.
 * Results: 1 (or a count) for success, -1 (or 0) for failure. Nothing is written to the
 * host's standard output or error, except a line when the module cannot be loaded.
 *
 * The library exports exactly the eleven functions declared here, with C linkage:
 * SM_initialize, SM_uninitialize, SM_name, SM_getTokenNumber, SM_getTokenCtx, SM_freeTokenCtx,
 * SM_getTokenCertificateNumber, SM_setTokenActiveCertificate, SM_getTokenActiveCertificate,
 * SM_sign and SM_verify. It exports no variables (no function list, session handle or
 * certificate map): its state is reached only through these calls. */
#ifndef HMBANK_H
#define HMBANK_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The slot id of a token, the same type as CK_SLOT_ID. */
typedef unsigned long SM_SLOT_ID;
/* The PKCS#11 token information record (CK_TOKEN_INFO of <pkcs11.h>). */
struct CK_TOKEN_INFO;

/* Hash algorithm codes of SM_sign and SM_verify. */
#define SM_ALG_SM3 0   /* SM2 signature with SM3: SM_sign only */
#define SM_ALG_MD5 4   /* RSA PKCS#1 v1.5 with MD5 */
#define SM_ALG_SHA1 64 /* RSA PKCS#1 v1.5 with SHA-1 */

/* Loads the module once per process and initialises it. true on success (also when this
 * library initialised it already and has not uninitialised it since). */
bool SM_initialize(void* reserved);
/* Logs out of every token, closes every session and finalises the module; a later
 * SM_initialize starts again. */
void SM_uninitialize(void* reserved);

/* The token information of the first token present (a buffer of this library, valid until the
 * next SM_name), or NULL. */
struct CK_TOKEN_INFO* SM_name(void);

/* Number of tokens present; 0 on failure. */
int SM_getTokenNumber(void);
/* Number of tokens present. With ctx not NULL, *ctx receives an array of that many slot ids,
 * allocated with malloc: the caller releases it with free() once done with its contexts.
 * Nothing is allocated for a NULL ctx or when no token is present. */
int SM_getTokenCtx(SM_SLOT_ID** ctx, int reserved);
/* Forgets the active certificate choice of a token context (the array stays the caller's). */
void SM_freeTokenCtx(SM_SLOT_ID* ctx);

/* Number of certificates on the token; -1 on failure. */
int SM_getTokenCertificateNumber(SM_SLOT_ID* ctx);
/* Chooses the active certificate (0 or 1); -1 for an unknown context. */
int SM_setTokenActiveCertificate(SM_SLOT_ID* ctx, int certificate);
/* Copies the active certificate (DER) to out and sets *outLen; with out NULL only *outLen is
 * set. *outLen is taken as the room of out: a certificate that does not fit gives -1 with
 * *outLen set to its length. An empty certificate gives -1 and writes nothing. */
int SM_getTokenActiveCertificate(SM_SLOT_ID* ctx, unsigned char* out, int* outLen);
/* Signs data with the key of the active certificate (the token may ask for the PIN and, for a
 * transaction, for its OK button). With sig NULL, *sigLen receives the signature length. *sigLen
 * is taken as the room of sig (a negative room gives -1); on success it receives the signature
 * length. -1 leaves sig and *sigLen as they were, except for a room too small, where *sigLen
 * receives the length needed. */
int SM_sign(SM_SLOT_ID* ctx, const unsigned char* data, int dataLen, int alg, unsigned char* sig,
            int* sigLen);
/* 1 when sig is a valid RSA signature (alg SM_ALG_SHA1 or SM_ALG_MD5) of data under the active
 * certificate's key, else -1. */
int SM_verify(SM_SLOT_ID* ctx, const unsigned char* data, int dataLen, int alg,
              const unsigned char* sig, int sigLen);

#ifdef __cplusplus
}
#endif

#endif /* HMBANK_H */
