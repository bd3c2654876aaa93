// The export sheet's texts: the delivery switch's lede and what a built PDF
// reports.
import type { z } from "zod";
import type { ReportAnswer } from "./api/answers";
import { indian } from "../../shared/kit/format";

export const exportTitle = (subject: string) => `Export ${subject}`;
export const EXPORT_FAILED_TEXT = "The PDF could not be built.";

export const exportLede = (deliver: boolean) =>
  deliver ? "The gateway pushes the PDF to your Telegram chat." : "The PDF is written to the data directory only — nothing leaves this computer.";

/** The lines under a built PDF: path, file name, size and pages, and the delivery. */
export function reportLines(report: z.infer<typeof ReportAnswer>, deliver: boolean): string[] {
  const lines: string[] = [];
  if (report.path) lines.push(report.path);
  const facts = [report.file_name || "dossier.pdf"];
  if (report.size_bytes != null) facts.push(`${indian(report.size_bytes / 1024, 0)} KB`);
  if (report.pages != null) facts.push(`${report.pages} page${report.pages === 1 ? "" : "s"}`);
  lines.push(facts.join(" · "));
  if (deliver) {
    if (report.delivered === true) lines.push(`Delivered via ${report.channel || "Telegram"}`);
    else if (report.delivery_error) lines.push(`Delivery failed: ${report.delivery_error}`);
  }
  return lines;
}
