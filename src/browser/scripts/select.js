(function(){var el=__FIND__(__SEL__);if(!el)return false;el.value=__VALUE__;
el.dispatchEvent(new Event('input',{bubbles:true}));el.dispatchEvent(new Event('change',{bubbles:true}));
return el.value===__VALUE__;})()
