/** Failures of a request that mean the network (or the name server) cannot be reached. */

const UNREACHABLE = [
  /could not resolve (host|proxy)/i,
  /couldn'?t resolve/i,
  /temporary failure in name resolution/i,
  /name or service not known/i,
  /dns error/i,
  /(could not|couldn'?t|failed to) connect/i,
  /network is unreachable/i,
  /no route to host/i,
  /connection (refused|timed out)/i,
  /timeout was reached/i,
  /operation timed out/i,
  /^offline$/i,
];

export function isNetworkFailure(text: string): boolean {
  return UNREACHABLE.some((pattern) => pattern.test(text));
}

/** The sentence shown when a request could not reach its server. */
export const NETWORK_UNREACHABLE_TEXT = 'The network cannot be reached. Check your internet connection and try again.';
