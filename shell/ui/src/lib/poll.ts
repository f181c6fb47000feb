/** The longest gap between retries, however badly things are going. */
export const MAX_BACKOFF = 10_000;

export function backoffDelay(failures: number, base: number): number {
  if (failures <= 0) return base;
  return Math.min(base * 2 ** Math.min(failures, 6), MAX_BACKOFF);
}

export interface PollerOptions<T> {
  fetch: () => Promise<T>;
  interval: number;
  onData: (value: T) => void;
  onError: (error: unknown) => void;
}

/**
 * One polling loop: the next call is scheduled when the previous one has finished, so calls never
 * overlap; failures back off; a stopped poller delivers nothing. A paused one answers the call on its
 * way (and a refresh) but schedules no next call until it is resumed, which asks at once.
 */
export class Poller<T> {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private inFlight = false;
  private stopped = false;
  private paused = false;
  private failures = 0;

  constructor(private readonly options: PollerOptions<T>) {}

  start(): void {
    this.stopped = false;
    this.tick();
  }

  stop(): void {
    this.stopped = true;
    this.clearTimer();
  }

  refresh(): void {
    // A call on its way will deliver a fresh answer and schedule the next one itself.
    if (this.stopped || this.inFlight) return;
    this.clearTimer();
    this.tick();
  }

  /** No further calls until resume: the page's window is out of sight. */
  pause(): void {
    this.paused = true;
    this.clearTimer();
  }

  /** Back in sight: ask at once, then go on at the interval. */
  resume(): void {
    if (!this.paused) return;
    this.paused = false;
    this.refresh();
  }

  isPaused(): boolean {
    return this.paused;
  }

  failureCount(): number {
    return this.failures;
  }

  private clearTimer(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
  }

  private tick(): void {
    if (this.stopped || this.inFlight) return;
    this.inFlight = true;
    let call: Promise<T>;
    try {
      call = this.options.fetch();
    } catch (error) {
      call = Promise.reject(error);
    }
    call.then(
      (value) => {
        if (this.stopped) return;
        this.failures = 0;
        this.options.onData(value);
      },
      (error: unknown) => {
        if (this.stopped) return;
        this.failures += 1;
        this.options.onError(error);
      },
    ).finally(() => {
      this.inFlight = false;
      this.schedule();
    });
  }

  private schedule(): void {
    if (this.stopped || this.paused) return;
    this.clearTimer();
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.tick();
    }, backoffDelay(this.failures, this.options.interval));
  }
}
