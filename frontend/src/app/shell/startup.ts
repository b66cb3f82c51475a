import { invoke } from '../platform/platform';

/** Reports every blocked load of the page's content security policy to the back-end log. */
export function installCspListener(doc: Document = document): void {
  doc.addEventListener('securitypolicyviolation', (event) => {
    const message = `CSP violation: ${event.violatedDirective} blocked ${event.blockedURI}`;
    invoke('log_from_webview', { level: 'warn', message }).catch(() => undefined);
  });
}
