// SPDX-License-Identifier: MIT
// The persistent nodes and what the daemon stores for each of them.
import React from "react";
import {
  Button,
  Card,
  CardBody,
  CardTitle,
  Content,
  DescriptionList,
  DescriptionListDescription,
  DescriptionListGroup,
  DescriptionListTerm,
  Title,
} from "./pf.js";

import { T } from "./strings.js";
import { ViewIntro } from "./view.jsx";

export function PersistentPane({ persistent, onReload, onSelect }) {
  return (
    <div className="tavo-persistent">
      <ViewIntro title={T.persistentTitle} help={T.persistentHelp} />
      <Button variant="secondary" onClick={onReload} className="tavo-reload">
        {T.reload}
      </Button>
      {persistent && !persistent.length && <Content component="p">{T.persistentNone}</Content>}
      {(persistent || []).map((p) => {
        const params = (p.params || []).filter((v) => v !== "");
        return (
          <Card key={p.tag} isCompact className="tavo-persistent-node">
            <CardTitle>
              <Title headingLevel="h3" size="md">
                <Button variant="link" isInline onClick={() => onSelect(p.path)}>
                  {p.path}
                </Button>{" "}
                (#{p.tag})
              </Title>
            </CardTitle>
            <CardBody>
              <DescriptionList isHorizontal isCompact>
                <DescriptionListGroup>
                  <DescriptionListTerm>{T.madeBy}</DescriptionListTerm>
                  <DescriptionListDescription>{p.action.path}</DescriptionListDescription>
                </DescriptionListGroup>
                <DescriptionListGroup>
                  <DescriptionListTerm>{T.ranIn}</DescriptionListTerm>
                  <DescriptionListDescription>{p.context.path}</DescriptionListDescription>
                </DescriptionListGroup>
                <DescriptionListGroup>
                  <DescriptionListTerm>{T.storedParams}</DescriptionListTerm>
                  <DescriptionListDescription className="tavo-mono">
                    {params.length ? params.join(", ") : T.noneHere}
                  </DescriptionListDescription>
                </DescriptionListGroup>
              </DescriptionList>
            </CardBody>
          </Card>
        );
      })}
    </div>
  );
}
