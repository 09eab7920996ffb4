// Writes ML-KEM-768 known-answer vectors from an independent implementation
// (@noble/post-quantum 0.7.1 from the npm registry), used only as a test
// oracle. Run once, in a folder where that package is installed:
//   npm install @noble/post-quantum@0.7.1 && node make_kat.mjs > mlkem768_kat.txt
// Seeds are SHA-256 of fixed texts, so the file can be made again and compared.
import { createHash } from 'node:crypto';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const sha256 = (data) => createHash('sha256').update(data).digest();
const hex = (b) => Buffer.from(b).toString('hex');
const seed = (i, what) => new Uint8Array(sha256(`zelmio ml-kem-768 kat ${i} ${what}`));

console.log('# ML-KEM-768 known answers from @noble/post-quantum 0.7.1 (make_kat.mjs).');
console.log('# Keys and ciphertexts are given by their SHA-256; rejected is the secret');
console.log('# decapsulation gives for the ciphertext with byte tamper_at XORed with 01.');
for (let i = 0; i < 12; i++) {
  const d = seed(i, 'd');
  const z = seed(i, 'z');
  const m = seed(i, 'm');
  const keys = ml_kem768.keygen(new Uint8Array([...d, ...z]));
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(keys.publicKey, m);
  const back = ml_kem768.decapsulate(cipherText, keys.secretKey);
  if (hex(back) !== hex(sharedSecret)) throw new Error('oracle disagrees with itself');
  const tamperAt = (i * 97) % cipherText.length;
  const tampered = new Uint8Array(cipherText);
  tampered[tamperAt] ^= 1;
  const rejected = ml_kem768.decapsulate(tampered, keys.secretKey);
  console.log('');
  console.log(`count = ${i}`);
  console.log(`d = ${hex(d)}`);
  console.log(`z = ${hex(z)}`);
  console.log(`m = ${hex(m)}`);
  console.log(`ek_sha256 = ${hex(sha256(keys.publicKey))}`);
  console.log(`dk_sha256 = ${hex(sha256(keys.secretKey))}`);
  console.log(`ct_sha256 = ${hex(sha256(cipherText))}`);
  console.log(`ss = ${hex(sharedSecret)}`);
  console.log(`tamper_at = ${tamperAt}`);
  console.log(`rejected = ${hex(rejected)}`);
}
