/** Page-wide flags read by the crash-report filters (plain variables: they are read outside change tracking). */
export const reportFlags = {
  /** True only while the user allows error reports. */
  errorReports: false,
  /** The back end's debug mode. */
  debug: false,
};
