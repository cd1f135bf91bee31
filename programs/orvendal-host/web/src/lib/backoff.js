// Spaces out a call that is made again for as long as it has not done what
// it is for: the first one at once, each later one only once a wait has
// passed that doubles from `firstMs` after every call, up to `maxMs`.
export class Backoff {
  #firstMs;
  #maxMs;
  #waitMs;
  #timer = null;

  constructor(firstMs, maxMs) {
    this.#firstMs = firstMs;
    this.#maxMs = maxMs;
    this.#waitMs = firstMs;
  }

  /** Whether the call may be made now. */
  get due() {
    return this.#timer === null;
  }

  /** The call was made: the next one waits, longer than this one did. */
  made() {
    clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.#timer = null;
    }, this.#waitMs);
    this.#waitMs = Math.min(this.#waitMs * 2, this.#maxMs);
  }

  /** What the calls were for is done, or moot: the next one is due at once. */
  reset() {
    clearTimeout(this.#timer);
    this.#timer = null;
    this.#waitMs = this.#firstMs;
  }
}
