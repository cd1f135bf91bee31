// Spaces out a call that is made again for as long as it has not done what
// it is for: the first one at once, each later one only once a wait has
// passed that doubles from `firstMs` after every call, up to `maxMs`.
export class Backoff {
  #firstMs;
  #maxMs;
  #waitMs;
  #timer = null;
  #aim;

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

  /**
   * The calls are for `aim` (a device, a user): for another one than before,
   * the waits so far are moot and the next call is due at once.
   */
  aim(aim) {
    if (aim === this.#aim) return;
    this.#aim = aim;
    this.reset();
  }

  /** A call itself moved what the calls are for to `aim`: the waits go on. */
  follow(aim) {
    this.#aim = aim;
  }

  /** What the calls were for is done, or moot: the next one is due at once. */
  reset() {
    clearTimeout(this.#timer);
    this.#timer = null;
    this.#waitMs = this.#firstMs;
  }
}
