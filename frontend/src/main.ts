import { bootstrapApplication } from '@angular/platform-browser';
import { AppComponent } from './app/shell/app.component';
import { appConfig } from './app/shell/app.config';
import { crashReports } from './app/diagnostics/crash-reports';
import { installContextMenuGuard, installCspListener } from './app/shell/startup';

installCspListener();
installContextMenuGuard();

bootstrapApplication(AppComponent, appConfig).catch((error) => {
  console.error(error);
  crashReports.captureError(error);
});
